#include "archive/seven_zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/unique_fd.h"

namespace quilo {
namespace {

struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;
using Writer = std::unique_ptr<archive, WriterDeleter>;

void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

std::string ArchiveErrorText(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

// The member's path relative to the target directory, or none when it could
// reach outside of it. Windows-made archives may use "\" as separator.
std::optional<std::string> SafeRelativePath(std::string_view stored) {
    std::string path(stored);
    for (char& c : path)
        if (c == '\\') c = '/';
    if (path.empty() || path.front() == '/') return std::nullopt;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string_view component(path.data() + start, end - start);
        if (component == "..") return std::nullopt;
        start = end + 1;
    }
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) return std::nullopt;
    return path;
}

bool MakeDirectories(const std::string& directory, const std::string& relative, std::string* error) {
    size_t slash = 0;
    while ((slash = relative.find('/', slash)) != std::string::npos) {
        std::string path = directory + "/" + relative.substr(0, slash);
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            SetError(error, "cannot create directory " + path + ": " + std::strerror(errno));
            return false;
        }
        ++slash;
    }
    return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Streams the current member into a temporary file beside the target and
// renames it over the target, so that a reader never sees half a file and an
// old read-only file is replaced all the same.
bool ExtractCurrentMember(archive* reader, const std::string& target, std::string* error) {
    // The target directory may be a shared one (TEMP): never write through a
    // name that someone else planted there.
    std::string temporary = target + ".quilo-part";
    ::unlink(temporary.c_str());
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        SetError(error, "cannot create " + temporary + ": " + std::strerror(errno));
        return false;
    }
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) {
            SetError(error, ArchiveErrorText(reader));
            ::unlink(temporary.c_str());
            return false;
        }
        // Blocks arrive in order for 7z; a sparse gap would show as a jump.
        if (::lseek(fd.get(), offset, SEEK_SET) < 0 || !WriteAll(fd.get(), block, size)) {
            SetError(error, "cannot write " + temporary + ": " + std::strerror(errno));
            ::unlink(temporary.c_str());
            return false;
        }
    }
    fd.reset();
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        SetError(error, "cannot replace " + target + ": " + std::strerror(errno));
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

namespace {

// Walks the regular members of a 7z archive in memory whose stored path
// matches the pattern and stays inside a directory, handing each to `visit`
// with the reader positioned at its data. Returns the number visited, or -1
// when the archive cannot be read or `visit` fails.
int VisitMembers(std::span<const uint8_t> data, const Regex& pattern, std::string* error,
                 const std::function<bool(archive*, const std::string&)>& visit) {
    Reader reader(archive_read_new());
    if (!reader) {
        SetError(error, "out of memory");
        return -1;
    }
    archive_read_support_format_7zip(reader.get());
    if (archive_read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK) {
        SetError(error, ArchiveErrorText(reader.get()));
        return -1;
    }
    int visited = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) return visited;
        if (status < ARCHIVE_WARN) {
            SetError(error, ArchiveErrorText(reader.get()));
            return -1;
        }
        if (archive_entry_filetype(entry) != AE_IFREG) continue;
        const char* stored = archive_entry_pathname(entry);
        if (!stored || !pattern.FullMatch(stored)) continue;
        std::optional<std::string> relative = SafeRelativePath(stored);
        if (!relative) continue;
        if (!visit(reader.get(), *relative)) return -1;
        ++visited;
    }
}

// The current member's whole content.
bool ReadCurrentMember(archive* reader, std::string& content, std::string* error) {
    content.clear();
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) return true;
        // A block that does not follow the previous one would be a sparse
        // gap, which 7z members do not have.
        if (status < ARCHIVE_WARN || offset < 0 || static_cast<size_t>(offset) != content.size()) {
            SetError(error, status < ARCHIVE_WARN ? ArchiveErrorText(reader) : "member out of order");
            return false;
        }
        content.append(static_cast<const char*>(block), size);
    }
}

}  // namespace

int Extract7zArchive(std::span<const uint8_t> data, const Regex& pattern, const std::string& directory,
                     std::string* error) {
    return VisitMembers(data, pattern, error, [&](archive* reader, const std::string& relative) {
        return MakeDirectories(directory, relative, error) &&
               ExtractCurrentMember(reader, directory + "/" + relative, error);
    });
}

int Read7zMembers(std::span<const uint8_t> data, const Regex& pattern,
                  const std::function<bool(const std::string& path, std::string_view content)>& take,
                  std::string* error) {
    std::string content;
    return VisitMembers(data, pattern, error, [&](archive* reader, const std::string& relative) {
        return ReadCurrentMember(reader, content, error) && take(relative, content);
    });
}

std::vector<uint8_t> Write7zArchive(const std::vector<ArchiveMember>& members, SevenZipCoder coder,
                                    std::string* error) {
    std::vector<uint8_t> out;
    Writer writer(archive_write_new());
    if (!writer) {
        SetError(error, "out of memory");
        return {};
    }
    auto fail = [&]() {
        SetError(error, ArchiveErrorText(writer.get()));
        return std::vector<uint8_t>{};
    };
    if (archive_write_set_format_7zip(writer.get()) != ARCHIVE_OK) return fail();
    const char* coderName = coder == SevenZipCoder::Lzma ? "lzma1" : "lzma2";
    if (archive_write_set_format_option(writer.get(), "7zip", "compression", coderName) != ARCHIVE_OK)
        return fail();
    archive_write_set_bytes_in_last_block(writer.get(), 1);
    auto append = [](archive*, void* sink, const void* buffer, size_t length) -> la_ssize_t {
        auto* bytes = static_cast<const uint8_t*>(buffer);
        static_cast<std::vector<uint8_t>*>(sink)->insert(static_cast<std::vector<uint8_t>*>(sink)->end(), bytes,
                                                          bytes + length);
        return static_cast<la_ssize_t>(length);
    };
    if (archive_write_open2(writer.get(), &out, nullptr, append, nullptr, nullptr) != ARCHIVE_OK) return fail();
    for (const ArchiveMember& member : members) {
        std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), member.path.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(member.content.size()));
        // A fixed time keeps the build's output the same from run to run.
        archive_entry_set_mtime(entry.get(), 946684800, 0);
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) return fail();
        if (!member.content.empty() &&
            archive_write_data(writer.get(), member.content.data(), member.content.size()) < 0)
            return fail();
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) return fail();
    return out;
}

}  // namespace quilo
