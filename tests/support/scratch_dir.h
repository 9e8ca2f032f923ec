// A fresh directory for one test, removed with everything in it afterwards. Its name holds the
// tag, a number of the running program and a serial number, so that tests running at once
// never share one.
#pragma once

#include <string>

namespace qvl::test {

class ScratchDir {
  public:
    explicit ScratchDir(const std::string& tag = "scratch");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    // A path in the directory.
    std::string File(const std::string& name) const;

  private:
    std::string path_;
};

// The path of one file in a ScratchDir of its own: the file does not exist at first, and it
// goes with the directory.
class ScratchFile {
  public:
    explicit ScratchFile(const std::string& name = "file.qvl") : path_(dir_.File(name)) {}
    const char* c_str() const { return path_.c_str(); }
    const std::string& path() const { return path_; }

  private:
    ScratchDir dir_;
    std::string path_;
};

}  // namespace qvl::test
