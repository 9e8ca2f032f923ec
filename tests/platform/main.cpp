// The platform tests run as one program that can also act as a second process: with
// "--probe <data file> <result file>" it tries the conflicting opens and locks that the
// parent's test expects to be refused and writes what happened to the result file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/platform/probe.h"

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--probe") == 0)
        return qvl::test::RunProbe(argv[2], argv[3]);
    qvl::test::SetSelfPath(argv[0]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
