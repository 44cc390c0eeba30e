/*
 * Expands cabinet and SZDD-packed files held in memory by giving libmspack a table of file
 * operations whose open, read, seek and write act on a span and a string instead of disk files.
 * ExpandCabinet takes the SZDD path when the data begins with that header; otherwise it opens the
 * data as a cabinet and takes the first member. ExtractCabinetMember instead picks a member by its
 * base name, compared without case. Both cabinet paths share ExtractFromCabinet, which checks the
 * declared length against maxSize before extracting. Write enforces the same limit on decoded
 * bytes and records an overflow, so the error text can tell size from damage.
 */
#include "archive/cabinet.h"

#include <mspack.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace quilo {
namespace {

// libmspack reads and writes through a table of file operations; these keep
// both ends in memory. The library opens files by the names it is given:
// kInputName is the cabinet, kOutputName the member being extracted.
constexpr const char* kInputName = "cabinet";
constexpr const char* kOutputName = "member";

// One per extraction. The callbacks reach the input, the output and the limit through the system
// pointer that the library passes back to them, and tooLarge records that Write refused data, so
// the caller can report size rather than damage.
struct MemorySystem {
    mspack_system base;  // first, so the library's pointer is ours
    std::span<const uint8_t> input;
    std::string output;
    size_t maxSize = 0;
    bool tooLarge = false;
};

// The handle the library holds between Open and Close; position is the read offset into the input,
// and Write ignores it because it only appends.
struct MemoryFile {
    MemorySystem* system;
    bool writing;
    size_t position;
};

mspack_file* Open(mspack_system* self, const char* name, int mode) {
    auto* system = reinterpret_cast<MemorySystem*>(self);
    const bool writing = mode == MSPACK_SYS_OPEN_WRITE;
    // Only reading kInputName or writing kOutputName succeeds; any other name or mode returns
    // null, so the library can open nothing else.
    if (writing ? std::strcmp(name, kOutputName) != 0
                : (mode != MSPACK_SYS_OPEN_READ || std::strcmp(name, kInputName) != 0))
        return nullptr;
    // Opening for write empties the output, so bytes from an earlier open are not kept in front of
    // the new ones.
    if (writing) system->output.clear();
    return reinterpret_cast<mspack_file*>(new MemoryFile{system, writing, 0});
}

void Close(mspack_file* file) { delete reinterpret_cast<MemoryFile*>(file); }

int Read(mspack_file* handle, void* buffer, int bytes) {
    auto* file = reinterpret_cast<MemoryFile*>(handle);
    if (file->writing || bytes < 0) return -1;
    const auto& input = file->system->input;
    // Reads are clamped to the bytes left: with a 10-byte input at position 8 and a request of 5,
    // count is 2 and position becomes 10; a further read returns 0, the end of data.
    const size_t left = file->position < input.size() ? input.size() - file->position : 0;
    const size_t count = std::min(left, static_cast<size_t>(bytes));
    if (count) std::memcpy(buffer, input.data() + file->position, count);
    file->position += count;
    return static_cast<int>(count);
}

int Write(mspack_file* handle, void* buffer, int bytes) {
    auto* file = reinterpret_cast<MemoryFile*>(handle);
    MemorySystem* system = file->system;
    if (!file->writing || bytes < 0) return -1;
    // The limit is checked before appending, so the output never exceeds maxSize: with maxSize 100
    // and 90 bytes held, a 20-byte write fails and sets tooLarge.
    if (system->output.size() + static_cast<size_t>(bytes) > system->maxSize) {
        system->tooLarge = true;
        return -1;
    }
    system->output.append(static_cast<const char*>(buffer), static_cast<size_t>(bytes));
    return bytes;
}

int Seek(mspack_file* handle, off_t offset, int mode) {
    auto* file = reinterpret_cast<MemoryFile*>(handle);
    if (file->writing) return -1;
    const off_t size = static_cast<off_t>(file->system->input.size());
    off_t base = 0;
    switch (mode) {
        case MSPACK_SYS_SEEK_START: base = 0; break;
        case MSPACK_SYS_SEEK_CUR: base = static_cast<off_t>(file->position); break;
        case MSPACK_SYS_SEEK_END: base = size; break;
        default: return -1;
    }
    // The new position must stay within 0 to size: with size 100 and base 40, offsets from -40 to
    // 60 are accepted, while -41 or 61 return -1 and leave the position unchanged.
    if ((offset < 0 && -offset > base) || (offset > 0 && offset > size - base)) return -1;
    file->position = static_cast<size_t>(base + offset);
    return 0;
}

off_t Tell(mspack_file* handle) { return static_cast<off_t>(reinterpret_cast<MemoryFile*>(handle)->position); }

// Library messages are dropped; failures reach the caller only through the return codes checked in
// the extract functions.
void Message(mspack_file*, const char*, ...) {}
void* Alloc(mspack_system*, size_t bytes) { return std::malloc(bytes); }
void Free(void* pointer) { std::free(pointer); }
// The library passes the source first, the reverse of memmove's argument order.
void Copy(void* source, void* destination, size_t bytes) { std::memmove(destination, source, bytes); }

void SetError(std::string* error, const char* text) {
    if (error) *error = text;
}

struct DecompressorDeleter {
    void operator()(mscab_decompressor* d) const { mspack_destroy_cab_decompressor(d); }
};

}  // namespace

namespace {

// Opens the cabinet in memory and extracts the member that `pick` chooses
// from the member list (none: nothing fits).
template <typename Pick>
std::optional<std::string> ExtractFromCabinet(std::span<const uint8_t> cabinet, size_t maxSize, std::string* error,
                                              Pick pick) {
    MemorySystem system{};
    system.base = mspack_system{Open, Close, Read, Write, Seek, Tell, Message, Alloc, Free, Copy, nullptr};
    system.input = cabinet;
    system.maxSize = maxSize;
    // The deleter destroys the decoder on every return path, including the early ones.
    std::unique_ptr<mscab_decompressor, DecompressorDeleter> decompressor(
        mspack_create_cab_decompressor(&system.base));
    if (!decompressor) {
        SetError(error, "cannot start the cabinet decoder");
        return std::nullopt;
    }
    // The name is the one Open accepts for reading; the library's signature takes a non-const
    // pointer, hence the cast.
    mscabd_cabinet* opened = decompressor->open(decompressor.get(), const_cast<char*>(kInputName));
    if (!opened) {
        SetError(error, "not a cabinet");
        return std::nullopt;
    }
    std::optional<std::string> result;
    // pick gets the head of the library's member list, linked through next, and may return null.
    mscabd_file* member = pick(opened->files);
    if (!member) {
        SetError(error, "the cabinet holds no such file");
    } else if (member->length > maxSize) {
        SetError(error, "the cabinet's member is too large");
    } else if (decompressor->extract(decompressor.get(), member, const_cast<char*>(kOutputName)) != MSPACK_ERR_OK) {
        SetError(error, system.tooLarge ? "the cabinet's member is too large" : "the cabinet's data is damaged");
    } else {
        result = std::move(system.output);
    }
    // Closing the opened cabinet before returning happens on every path after a successful open,
    // ahead of the deleter destroying the decoder.
    decompressor->close(decompressor.get(), opened);
    return result;
}

struct SzddDeleter {
    void operator()(msszdd_decompressor* d) const { mspack_destroy_szdd_decompressor(d); }
};

// The older single-file format ("SZDD" header, LZSS), which Windows
// distributions also use for packed files.
std::optional<std::string> ExpandSzdd(std::span<const uint8_t> packed, size_t maxSize, std::string* error) {
    MemorySystem system{};
    system.base = mspack_system{Open, Close, Read, Write, Seek, Tell, Message, Alloc, Free, Copy, nullptr};
    system.input = packed;
    system.maxSize = maxSize;
    std::unique_ptr<msszdd_decompressor, SzddDeleter> decompressor(mspack_create_szdd_decompressor(&system.base));
    if (!decompressor) {
        SetError(error, "cannot start the SZDD decoder");
        return std::nullopt;
    }
    msszddd_header* header = decompressor->open(decompressor.get(), const_cast<char*>(kInputName));
    if (!header) {
        SetError(error, "not a packed file");
        return std::nullopt;
    }
    std::optional<std::string> result;
    // The header's length is a signed off_t, so maxSize is converted to it for the comparison.
    if (header->length > static_cast<off_t>(maxSize)) {
        SetError(error, "the packed file is too large");
    } else if (decompressor->extract(decompressor.get(), header, const_cast<char*>(kOutputName)) != MSPACK_ERR_OK) {
        SetError(error, system.tooLarge ? "the packed file is too large" : "the packed data is damaged");
    } else {
        result = std::move(system.output);
    }
    decompressor->close(decompressor.get(), header);
    return result;
}

// Folds only ASCII capitals and requires both strings to end together: "a.INF" equals "A.inf", but
// "a.inf" does not equal "a.inf2".
bool EqualNoCase(const char* a, std::string_view b) {
    size_t i = 0;
    for (; a[i] && i < b.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return !a[i] && i == b.size();
}

}  // namespace

std::optional<std::string> ExpandCabinet(std::span<const uint8_t> cabinet, size_t maxSize, std::string* error) {
    // Data shorter than four bytes cannot carry the SZDD header and goes to the cabinet path.
    if (cabinet.size() >= 4 && std::memcmp(cabinet.data(), "SZDD", 4) == 0) return ExpandSzdd(cabinet, maxSize, error);
    // Taking the list head chooses the first member; an empty list gives null, which is reported
    // as no such file.
    return ExtractFromCabinet(cabinet, maxSize, error, [](mscabd_file* files) { return files; });
}

std::optional<std::string> ExtractCabinetMember(std::span<const uint8_t> cabinet, std::string_view name,
                                                size_t maxSize, std::string* error) {
    return ExtractFromCabinet(cabinet, maxSize, error, [name](mscabd_file* files) -> mscabd_file* {
        for (mscabd_file* file = files; file; file = file->next) {
            // A member stored with a folder path matches by its last component.
            const char* base = file->filename;
            // For "i386\\drivers\\E100B.SYS", base ends at "E100B.SYS", so the name "e100b.sys"
            // matches; the first matching member in the list wins.
            for (const char* p = file->filename; *p; ++p)
                if (*p == '\\' || *p == '/') base = p + 1;
            if (EqualNoCase(base, name)) return file;
        }
        return nullptr;
    });
}

}  // namespace quilo
