#pragma once
#include <string>

namespace quilo::binl {

// BINL's scratch files ("Quilo.tmp", "Quilo1.tmp" ... "Quilo8.tmp", and the
// build files of menus and stores) are written as root. Written straight into
// a shared temporary directory, anyone could plant a link by one of those
// names beforehand; so they live in a private directory (0700) made below the
// temporary directory for the cycle and removed with everything in it after.
class ScratchDirectory {
public:
    ScratchDirectory() = default;
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    ~ScratchDirectory() { Remove(); }

    // Makes the private directory below `base` (which ends in "/").
    bool Create(const std::string& base);
    // The directory, ending in "/"; empty while none was made.
    const std::string& path() const { return path_; }
    // "Quilo.tmp", where a single scratch file goes.
    std::string ScratchFile() const { return path_.empty() ? std::string() : path_ + "Quilo.tmp"; }
    // Deletes Quilo.tmp and Quilo1.tmp to Quilo8.tmp.
    void DeleteScratchFiles() const;
    // Deletes every file in the directory and the directory itself.
    void Remove();

private:
    std::string path_;
};

// The private temporary directory of the running cycle ("" outside one), for
// the parts of BINL that build files there.
std::string TemporaryDirectory();
void SetTemporaryDirectory(const std::string& path);

}  // namespace quilo::binl
