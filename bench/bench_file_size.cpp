// File size for the same records on both sides: our table's file against a SQLite rowid table
// whose rows hold the very same record images (id INTEGER PRIMARY KEY, body BLOB), each side
// filled in one transaction (LOGOUT/COMMIT; BEGIN/COMMIT).
//   file_size: records laid out as a business program declares them (a number, text fields
//     space-padded to their declared size, an amount, a notes field mostly left empty), added in
//     record order; then the same records with a key on the name, added in a random order of
//     the names, against the same table with an index on the same 40 bytes of the body.
// The records of incompressible letters are compared in records_bulk.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/sqlite_baseline.h"
#include "host/operation_catalogue.h"
#include "host/program.h"
#include "host/runtime.h"
#include "interface/entry.h"
#include "interface/handlers_tables.h"

namespace qvl {
namespace {

constexpr int32_t kReadWriteDenyNone = 0x42;

// The declared fields, in record order: 200 bytes in all.
struct FieldSpec {
    const char* label;
    uint32_t size;  // 0 for the 4-byte number
};
constexpr FieldSpec kFields[] = {{"C:ID", 0},   {"C:NAME", 40},  {"C:STREET", 40}, {"C:CITY", 30},
                                 {"C:ZIP", 10}, {"C:PHONE", 20}, {"C:AMOUNT", 8},  {"C:NOTES", 48}};
constexpr uint32_t kNameAt = 4, kNameSize = 40, kRecordSize = 200;

std::unique_ptr<orv::Declaration> Table(const std::string& path, bool keyed) {
    orv::FileBuilder b(path.c_str());
    b.Attributes(FILE_ATTR_CREATE);
    for (const FieldSpec& f : kFields) {
        if (f.size == 0)
            b.Field(f.label, TYPE_INT32);
        else
            b.Text(f.label, f.size);
    }
    if (keyed) b.Key("C:KNAME", KEY_DUP, {2});
    return b.Build();
}

// Record n: its number, a name, a street, a city, a postcode and a phone number of typical
// lengths, each space-padded to its field, an amount in cents, and notes left empty in seven
// records of eight.
std::string Image(uint32_t n) {
    static const char* const first[] = {"Anna",  "Bernd",  "Clara",  "Dieter",  "Eva",
                                        "Franz", "Gisela", "Hans",   "Ingrid",  "Jakob",
                                        "Karin", "Lukas",  "Maria",  "Norbert", "Olga",
                                        "Peter", "Renate", "Stefan", "Ursula",  "Walter"};
    static const char* const last[] = {"Albrecht", "Brandt", "Conrad",   "Dietrich", "Engel",
                                       "Fischer",  "Graf",   "Hoffmann", "Jung",     "Keller",
                                       "Lange",    "Meyer",  "Neumann",  "Otto",     "Pohl",
                                       "Richter",  "Schulz", "Thiele",   "Vogel",    "Wagner"};
    static const char* const streets[] = {"Hauptstrasse", "Bahnhofweg",    "Lindenallee",
                                          "Am Markt",     "Gartenstrasse", "Muehlenweg"};
    static const char* const cities[] = {"Augsburg", "Bremen", "Dortmund", "Essen",
                                         "Freiburg", "Kiel",   "Leipzig",  "Rostock"};
    std::mt19937 rng(n);
    std::string r(kRecordSize, ' ');
    size_t at = 0;
    auto put = [&](const std::string& text, uint32_t size) {
        r.replace(at, std::min<size_t>(text.size(), size), text, 0, size);
        at += size;
    };
    for (size_t i = 0; i < 4; ++i) r[at++] = static_cast<char>(n >> (8 * i));
    put(std::string(first[rng() % 20]) + " " + last[rng() % 20] + " " + std::to_string(n), 40);
    put(std::string(streets[rng() % 6]) + " " + std::to_string(1 + rng() % 200), 40);
    put(cities[rng() % 8], 30);
    put(std::to_string(10000 + rng() % 89999), 10);
    put("+49 " + std::to_string(100 + rng() % 900) + " " + std::to_string(100000 + rng() % 899999),
        20);
    const uint64_t cents = rng() % 10000000;
    for (size_t i = 0; i < 8; ++i) r[at++] = static_cast<char>(cents >> (8 * i));
    put(rng() % 8 == 0 ? "call before delivery" : "", 48);
    return r;
}

// Adds the images in the given order in one transaction; the file's size, or 0 when an
// operation failed.
uint64_t OurFile(const std::string& path, const std::vector<std::string>& images, bool keyed) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    auto d = Table(path, keyed);
    orv::Call(*d, OP_CREATE);
    orv::Call(*d, OP_OPEN, {kReadWriteDenyNone});
    if (d->field("C:NOTES")->offset + 48 != kRecordSize) {
        std::fprintf(stderr, "bench file_size: the record layout is not the image's\n");
        return 0;
    }
    uint32_t failed = Orv_ERRORCODE() != 0;
    orv::Call(*d, OP_LOGOUT);
    for (const std::string& image : images) {
        std::memcpy(d->record(), image.data(), kRecordSize);
        orv::Call(*d, OP_ADD);
        failed += Orv_ERRORCODE() != 0;
    }
    orv::Call(*d, OP_COMMIT);
    failed += Orv_ERRORCODE() != 0;
    orv::Call(*d, OP_CLOSE);
    if (failed != 0) {
        std::fprintf(stderr, "bench file_size: %u operations failed\n", failed);
        return 0;
    }
    return bench::sqlite::FileSize(path);
}

}  // namespace
}  // namespace qvl

QVL_BENCH(file_size) {
    using namespace qvl;
    LinkTableHandlers();
    Orv_InstallDriverEntry(&QUORVEL);
    const uint32_t n = options.quick ? 5000 : 100000;
    const std::string ours = options.workDir + "/bench_file_size.qvl";
    const std::string theirs = options.workDir + "/bench_file_size.sqlite";
    const bench::sqlite::Settings settings;
    std::vector<std::string> images;
    for (uint32_t i = 0; i < n; ++i) images.push_back(Image(i));
    const std::string same = std::to_string(n) +
                             " records of 200 bytes, the same record images on both sides "
                             "(SQLite's as a BLOB by rowid), one transaction each";

    const uint64_t plain = OurFile(ours, images, false);
    bench::sqlite::InsertImages(theirs, images, 0, 0, settings);
    report.Add({"file size, records of space-padded text fields", "KiB", plain / 1024.0,
                bench::sqlite::FileSize(theirs) / 1024.0, "SQLite file", false, 1 / 0.75,
                same + ", added in record order"});

    // The names in a random order: the key's entries go in all over its pages.
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    std::vector<std::string> shuffled;
    for (uint32_t i : order) shuffled.push_back(images[i]);
    const uint64_t keyed = OurFile(ours, shuffled, true);
    bench::sqlite::InsertImages(theirs, shuffled, kNameAt, kNameSize, settings);
    report.Add({"file size, the same records with a key on the name", "KiB", keyed / 1024.0,
                bench::sqlite::FileSize(theirs) / 1024.0, "SQLite with an index", false, 1 / 0.75,
                same + ", added in a random order of the names; SQLite's index on the same 40 "
                       "bytes of the body"});
    std::remove(ours.c_str());
    std::remove(theirs.c_str());
}
