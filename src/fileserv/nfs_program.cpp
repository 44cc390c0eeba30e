/*
 * Decodes NFS version 2 and 3 calls from an RPC input stream, runs the file work through the
 * shared operations against one export, and encodes the replies; version 4 is answered only enough
 * to be turned away. Process checks that the call's version was enabled by the settings' bit mask,
 * then hands off to the handler for that version. Each handler decodes all its arguments first,
 * returning garbage if any are short or malformed. A handle that fails to resolve is carried as a
 * status rather than an error, so such replies still have their full shape. Handles map to paths
 * through the Handles() table, which both versions use, version 2 with a shorter fixed-size prefix
 * of the same handle. MakeNfsPrograms builds the export once and gives the same instance to the
 * NFS and mount programs.
 */
#include "fileserv/nfs_program.h"

#include <sys/random.h>
#include <sys/statvfs.h>

#include <cstring>

#include "core/log.h"
#include "fileserv/mount_program.h"
#include "fileserv/nfs_operations.h"
#include "fileserv/nfs_service.h"

namespace quilo::fileserv {

namespace {

constexpr uint32_t kMaxNameArg = 8192;  // read whole, then refused above 255
// The same fsid is written for every object in both versions: as 64 bits in fattr3 and as 32 bits
// in version 2's fattr.
constexpr uint32_t kFsid = 4;

// ---- version 3 encodings (RFC 1813) ---------------------------------------

enum Proc3 : uint32_t {
    // Values count up from 0 in declaration order and are compared directly to the call's
    // procedure number, so inserting or reordering a name shifts every procedure after it.
    kNull3, kGetattr3, kSetattr3, kLookup3, kAccess3, kReadlink3, kRead3, kWrite3, kCreate3, kMkdir3,
    kSymlink3, kMknod3, kRemove3, kRmdir3, kRename3, kLink3, kReaddir3, kReaddirplus3, kFsstat3,
    kFsinfo3, kPathconf3, kCommit3,
};

// A handle argument: nfs_fh3 is opaque<64>. Longer is garbage; another
// length is BADHANDLE; one this run did not issue (or whose file went) is
// STALE.
struct HandleArg {
    uint32_t status = kNfsOk;
    std::string path;
};

// Returns false only when the stream is short or the opaque is longer than kHandleSize, which
// makes the call garbage. A wrong length or an unknown handle still returns true with a status, so
// the caller can go on decoding and send a proper error reply.
bool ReadHandle3(I_Stream& in, HandleArg& arg) {
    opaque handle;
    if (!handle.Read(in, kHandleSize)) return false;
    if (handle.Length() != kHandleSize) {
        arg.status = kNfsErrBadHandle;
        return true;
    }
    // On success arg.path holds the path and arg.status stays kNfsOk; callers rely on that pairing
    // to decide whether path may be used.
    auto path = Handles().GetPath(handle.Data(), handle.Length());
    if (!path) arg.status = kNfsErrStale;
    else arg.path = std::move(*path);
    return true;
}

// Anything up to kMaxNameArg bytes is accepted here and copied byte for byte; any shorter limit is
// left to the operation that gets the name.
bool ReadName(I_Stream& in, std::string& name) {
    string text;
    if (!text.Read(in, kMaxNameArg)) return false;
    name.assign(text.View());
    return true;
}

bool ReadTime3(I_Stream& in, SetAttributes::Time& how, timespec& value) {
    uint32_t kind = 0;
    // The wire value becomes the SetAttributes::Time enumerator of the same position (0 Keep, 1
    // ServerTime, 2 ClientTime), so the enum's order must not change; a value above 2 is garbage.
    if (!in.Read32(kind) || kind > 2) return false;
    how = static_cast<SetAttributes::Time>(kind);
    if (kind == 2) {
        uint32_t seconds = 0, nanoseconds = 0;
        if (!in.Read32(seconds) || !in.Read32(nanoseconds)) return false;
        // Nanoseconds are folded into range rather than refused: 1500000000 becomes 500000000.
        value = timespec{static_cast<time_t>(seconds), static_cast<long>(nanoseconds % 1000000000u)};
    }
    return true;
}

// sattr3: each field a discriminated union; uid and gid are read and ignored.
bool ReadSattr3(I_Stream& in, SetAttributes& set) {
    uint32_t flag = 0, value = 0;
    if (!in.Read32(flag)) return false;
    if (flag) {
        if (!in.Read32(value)) return false;
        set.mode = value;
    }
    // Two rounds consume the uid and the gid, each a flag word with a value word only when the
    // flag is set, keeping the stream aligned for size and the times.
    for (int owner = 0; owner < 2; ++owner) {
        if (!in.Read32(flag) || (flag && !in.Read32(value))) return false;
    }
    if (!in.Read32(flag)) return false;
    if (flag) {
        uint64_t size = 0;
        if (!in.Read64(size)) return false;
        set.size = size;
    }
    // The access time is decoded before the modification time, as they appear on the wire.
    return ReadTime3(in, set.atime, set.atimeValue) && ReadTime3(in, set.mtime, set.mtimeValue);
}

void WriteTime3(O_Stream& out, const timespec& t) {
    // Seconds are cut to their low 32 bits and nanoseconds are written as they are, forming
    // nfstime3.
    out.Write32(static_cast<uint32_t>(t.tv_sec));
    out.Write32(static_cast<uint32_t>(t.tv_nsec));
}

//   fattr3: type, mode, nlink, uid, gid, size(64), used(64), rdev(2x32),
//           fsid(64), fileid(64), atime, mtime, ctime (seconds, nanoseconds)
void WriteFattr3(O_Stream& out, const NfsAttributes& a) {
    out.Write32(a.type);
    out.Write32(a.mode);
    out.Write32(a.nlink);
    out.Write32(a.uid);
    out.Write32(a.gid);
    out.Write64(a.size);
    out.Write64(a.used);
    out.Write32(a.rdevMajor);
    out.Write32(a.rdevMinor);
    out.Write64(kFsid);
    out.Write64(a.fileid);
    WriteTime3(out, a.atime);
    WriteTime3(out, a.mtime);
    WriteTime3(out, a.ctime);
}

void WritePostOpAttr(O_Stream& out, const NfsExport& exp, const std::string* path) {
    // With a null path, or when the attributes cannot be read, attributes_follow is written as 0
    // and nothing else.
    const auto attributes = path ? exp.Attributes(*path) : std::nullopt;
    out.Write32(attributes ? 1 : 0);
    if (attributes) WriteFattr3(out, *attributes);
}

// wcc_data without pre-operation attributes.
void WriteWcc(O_Stream& out, const NfsExport& exp, const std::string* path) {
    out.Write32(0);
    WritePostOpAttr(out, exp, path);
}

void WriteHandle3(O_Stream& out, const std::string& path) {
    // The full kHandleSize bytes go out as an opaque with its length word; version 2 writes only
    // the first kShortHandleSize of these same bytes.
    const FileHandle handle = Handles().GetHandle(path);
    out.WriteOpaque(handle.data(), kHandleSize);
}

// diropres3 of CREATE, MKDIR and SYMLINK: OK gives post_op_fh3, attributes
// and the folder's wcc; a failure only the folder's wcc.
void WriteNewEntry3(O_Stream& out, const NfsExport& exp, uint32_t status, const std::string& path,
                    const HandleArg& folder) {
    out.Write32(status);
    if (status == kNfsOk) {
        // handle_follows is always 1 on success, so the client never needs a separate LOOKUP for
        // the new entry.
        out.Write32(1);
        WriteHandle3(out, path);
        WritePostOpAttr(out, exp, &path);
    }
    // When the folder handle did not resolve, the folder's wcc carries no attributes.
    WriteWcc(out, exp, folder.status == kNfsOk ? &folder.path : nullptr);
}

// The 4-byte length word plus the text padded by XdrPadded; for a three-byte name padded to a
// multiple of four, 4 + 4 = 8.
size_t XdrStringSize(const std::string& text) { return 4 + XdrPadded(static_cast<uint32_t>(text.size())); }

// ---- version 2 encodings (RFC 1094) ---------------------------------------

enum Proc2 : uint32_t {
    kNull2, kGetattr2, kSetattr2, kRoot2, kLookup2, kReadlink2, kRead2, kWritecache2, kWrite2, kCreate2,
    kRemove2, kRename2, kLink2, kSymlink2, kMkdir2, kRmdir2, kReaddir2, kStatfs2,
};

bool ReadHandle2(I_Stream& in, HandleArg& arg) {
    // Version 2 handles have a fixed size and no length word, so a short stream is the only way
    // decoding fails and there is no BADHANDLE case; an unknown handle becomes STALE.
    const uint8_t* handle = in.Take(kShortHandleSize);
    if (!handle) return false;
    auto path = Handles().GetPath(handle, kShortHandleSize);
    if (!path) arg.status = kNfsErrStale;
    else arg.path = std::move(*path);
    return true;
}

// sattr: mode, uid, gid, size, atime, mtime; all ones means "not set".
bool ReadSattr2(I_Stream& in, SetAttributes& set) {
    // The eight words are mode, uid, gid, size, access seconds and microseconds, and modification
    // seconds and microseconds; uid and gid are not used.
    uint32_t v[8];
    for (auto& word : v)
        if (!in.Read32(word)) return false;
    // Only the low twelve mode bits are kept, so higher bits a client sends are dropped.
    if (v[0] != 0xffffffffu) set.mode = v[0] & 07777;
    // Size is a 32-bit word here, so version 2 cannot set a size of 4 GiB or more.
    if (v[3] != 0xffffffffu) set.size = v[3];
    if (v[4] != 0xffffffffu) {
        set.atime = SetAttributes::Time::ClientTime;
        // Microseconds become nanoseconds after folding into range: 250 gives 250000, and 1500000
        // gives 500000 * 1000.
        set.atimeValue = timespec{static_cast<time_t>(v[4]), static_cast<long>((v[5] % 1000000u) * 1000)};
    }
    if (v[6] != 0xffffffffu) {
        set.mtime = SetAttributes::Time::ClientTime;
        set.mtimeValue = timespec{static_cast<time_t>(v[6]), static_cast<long>((v[7] % 1000000u) * 1000)};
    }
    return true;
}

//   fattr: type, mode (with type bits), nlink, uid, gid, size, blocksize,
//          rdev, blocks, fsid, fileid, atime, mtime, ctime (seconds, microseconds)
void WriteFattr2(O_Stream& out, const NfsAttributes& a) {
    static constexpr uint32_t kTypeBits[] = {0, 0100000, 0040000, 0060000, 0020000, 0120000, 0140000, 0010000};
    static constexpr uint32_t kTypes2[] = {0, 1, 2, 3, 4, 5, 0, 0};
    // Any type of 8 or more is taken as index 0, so both tables are read in range; in kTypes2,
    // types 6 and 7 also map to 0.
    const uint32_t type = a.type < 8 ? a.type : 0;
    out.Write32(kTypes2[type]);
    // The type bits chosen by the same index are combined into the mode word.
    out.Write32(kTypeBits[type] | a.mode);
    out.Write32(a.nlink);
    out.Write32(a.uid);
    out.Write32(a.gid);
    // Sizes of 4 GiB or more are reported as 0xffffffff.
    out.Write32(a.size > 0xffffffffull ? 0xffffffffu : static_cast<uint32_t>(a.size));
    out.Write32(8192);
    // Major and minor are packed into one word: major 8 and minor 1 give 0x801.
    out.Write32((a.rdevMajor << 8) | (a.rdevMinor & 0xff));
    // Blocks of 8192 bytes, rounded up: a size of 10000 gives (10000 + 8191) / 8192 = 2.
    out.Write32(static_cast<uint32_t>(std::min<uint64_t>((a.size + 8191) / 8192, 0xffffffffu)));
    out.Write32(kFsid);
    // Only the low 32 bits of the file id fit in version 2.
    out.Write32(static_cast<uint32_t>(a.fileid));
    for (const timespec* t : {&a.atime, &a.mtime, &a.ctime}) {
        out.Write32(static_cast<uint32_t>(t->tv_sec));
        // Nanoseconds are divided into microseconds: 1500 ns is written as 1.
        out.Write32(static_cast<uint32_t>(t->tv_nsec / 1000));
    }
}

// attrstat: status, then fattr when OK.
void WriteAttrStat2(O_Stream& out, const NfsExport& exp, uint32_t status, const std::string& path) {
    const auto attributes = status == kNfsOk ? exp.Attributes(path) : std::nullopt;
    // If the operation succeeded but the attributes cannot be read afterwards, the reply becomes
    // IO, so an OK reply always carries an fattr.
    if (status == kNfsOk && !attributes) status = kNfsErrIo;
    out.Write32(status);
    if (status == kNfsOk) WriteFattr2(out, *attributes);
}

// diropres: status, then handle and fattr when OK.
void WriteDirOpRes2(O_Stream& out, const NfsExport& exp, uint32_t status, const std::string& path) {
    const auto attributes = status == kNfsOk ? exp.Attributes(path) : std::nullopt;
    if (status == kNfsOk && !attributes) status = kNfsErrIo;
    out.Write32(status);
    if (status != kNfsOk) return;
    // The handle is written as the first kShortHandleSize bytes only, which ReadHandle2 later
    // looks up at the same length.
    const FileHandle handle = Handles().GetHandle(path);
    out.WriteBytes(handle.data(), kShortHandleSize);
    WriteFattr2(out, *attributes);
}

// Version 2 knows only its first statuses; the rest read as IO.
uint32_t Status2(uint32_t status) {
    // Statuses outside this list, such as kNfsErrBadHandle or kNfsErrTooSmall, are reported to
    // version 2 clients as kNfsErrIo.
    switch (status) {
        case kNfsOk: case kNfsErrPerm: case kNfsErrNoEnt: case kNfsErrIo: case kNfsErrNxio: case kNfsErrAcces:
        case kNfsErrExist: case kNfsErrNotDir: case kNfsErrIsDir: case kNfsErrFBig: case kNfsErrNoSpc:
        case kNfsErrRofs: case kNfsErrNameTooLong: case kNfsErrNotEmpty: case kNfsErrDQuot: case kNfsErrStale:
            return status;
        default: return kNfsErrIo;
    }
}

}  // namespace

NfsConfig NfsConfigFrom(const SettingsImage& settings) {
    NfsConfig config;
    // Bit 0 enables version 2, bit 1 version 3 and bit 2 version 4; higher bits are dropped.
    config.versionBits = static_cast<uint32_t>(settings.NFS_Version) & 7;
    config.uid = static_cast<uint32_t>(settings.NFS_UserID);
    config.gid = static_cast<uint32_t>(settings.NFS_GroupID);
    // Only security level 1 makes the export read-only; every other level leaves it writable.
    config.readOnly = settings.NFS_SecurityLevel == 1;
    return config;
}

CRPCProg_NFS::CRPCProg_NFS(const NfsConfig& config, std::shared_ptr<const NfsExport> exported)
    : CRPCProg(kNfsProgram), config_(config), export_(std::move(exported)) {
    // For versionBits 6, versions 3 and 4 are enabled, giving low_ = 3 and high_ = 4; low_ keeps
    // the first enabled version and high_ the last.
    for (uint32_t bit = 0; bit < 3; ++bit) {
        if (!(config.versionBits & (1u << bit))) continue;
        const uint32_t version = bit + 2;
        SetVersionSupported(version, true);
        if (!low_) low_ = version;
        high_ = version;
    }
    // getrandom is called again until it fills all the bytes at once. The verifier stays fixed for
    // the life of the program, and WRITE and COMMIT send it back so a client can tell when it
    // changes between runs.
    while (::getrandom(writeVerifier_.data(), writeVerifier_.size(), 0) != static_cast<ssize_t>(writeVerifier_.size())) {
    }
}

int CRPCProg_NFS::Process(I_Stream& in, O_Stream& out, const CallInfo& call) {
    // A version that was not enabled gets a mismatch reply naming the range low_ to high_.
    if (!Supports(call.version)) return WriteVersionMismatch(out, call, low_, high_);
    switch (call.version) {
        case 2: return ProcessV2(in, out, call.procedure);
        case 3: return ProcessV3(in, out, call);
        // Only version 4 reaches this point, since Supports passed and versions 2 and 3 are
        // handled above.
        default: return ProcessV4(in, out, call.procedure);
    }
}

int CRPCProg_NFS::ProcessV3(I_Stream& in, O_Stream& out, const CallInfo& call) {
    const uint32_t procedure = call.procedure;
    const NfsExport& exp = *export_;
    // These locals are shared by every case; each case fills only the ones its arguments use.
    HandleArg object, folder, target;
    std::string name, toName;
    switch (procedure) {
        case kNull3: return kDispatchDone;
        case kGetattr3: {
            if (!ReadHandle3(in, object)) return kDispatchGarbage;
            const auto attributes = object.status == kNfsOk ? exp.Attributes(object.path) : std::nullopt;
            // Unreadable attributes on a resolved path take their status from CheckPath; if
            // CheckPath finds nothing wrong, the next line turns the reply into IO.
            const uint32_t status = object.status != kNfsOk ? object.status : attributes ? kNfsOk : exp.CheckPath(object.path);
            out.Write32(status == kNfsOk && !attributes ? kNfsErrIo : status);
            if (attributes) WriteFattr3(out, *attributes);
            return kDispatchDone;
        }
        case kSetattr3: {
            SetAttributes set;
            uint32_t guard = 0;
            uint64_t guardTime = 0;
            // The guard discriminator, and its time when it is set, are read so that a short
            // argument list is caught as garbage.
            if (!ReadHandle3(in, object) || !ReadSattr3(in, set) || !in.Read32(guard) || (guard && !in.Read64(guardTime)))
                return kDispatchGarbage;
            uint32_t status = object.status;
            if (status == kNfsOk) status = SetAttributesOf(exp, object.path, set);
            out.Write32(status);
            // The wcc always follows the status, and has attributes only when the handle resolved.
            WriteWcc(out, exp, object.status == kNfsOk ? &object.path : nullptr);
            return kDispatchDone;
        }
        case kLookup3: {
            if (!ReadHandle3(in, folder) || !ReadName(in, name)) return kDispatchGarbage;
            std::string path;
            uint32_t status = folder.status;
            // LookupName fills path only on success; the object's handle and attributes are
            // written only then.
            if (status == kNfsOk) status = LookupName(exp, folder.path, name, path);
            out.Write32(status);
            if (status == kNfsOk) {
                WriteHandle3(out, path);
                WritePostOpAttr(out, exp, &path);
            }
            // The folder's post_op_attr follows in every reply, including a failed lookup.
            WritePostOpAttr(out, exp, folder.status == kNfsOk ? &folder.path : nullptr);
            return kDispatchDone;
        }
        case kAccess3: {
            uint32_t access = 0;
            if (!ReadHandle3(in, object) || !in.Read32(access)) return kDispatchGarbage;
            uint32_t status = object.status;
            // CheckPath decides whether the object can be reached; the requested access bits are
            // then sent back, masked only for a read-only export.
            if (status == kNfsOk) status = exp.CheckPath(object.path);
            out.Write32(status);
            WritePostOpAttr(out, exp, status == kNfsOk ? &object.path : nullptr);
            // MODIFY, EXTEND and DELETE are never granted on a read-only export.
            if (status == kNfsOk) out.Write32(exp.ReadOnly() ? access & ~0x1Cu : access);
            return kDispatchDone;
        }
        case kReadlink3: {
            if (!ReadHandle3(in, object)) return kDispatchGarbage;
            std::string text;
            uint32_t status = object.status;
            if (status == kNfsOk) status = ReadLinkText(exp, object.path, text);
            out.Write32(status);
            WritePostOpAttr(out, exp, object.status == kNfsOk ? &object.path : nullptr);
            // The link text is sent as an opaque after the attributes.
            if (status == kNfsOk) out.WriteOpaque(text.data(), text.size());
            return kDispatchDone;
        }
        case kRead3: {
            uint64_t offset = 0;
            uint32_t count = 0;
            if (!ReadHandle3(in, object) || !in.Read64(offset) || !in.Read32(count)) return kDispatchGarbage;
            // Datagram calls get the smaller cap, so a reply fits in one datagram; a request above
            // the cap is shortened, not refused.
            count = std::min(count, call.transport == kTransportDatagram ? kDatagramReadMax : kReadMax);
            //   status, post_op_attr, count, eof, data<count>: the data is read
            //   straight into the bulk buffer that follows the header.
            uint8_t* data = out.Bulk();
            uint32_t done = 0;
            bool eof = false;
            uint32_t status = object.status;
            // ReadData writes into the bulk buffer and reports in done how many bytes it read,
            // never more than count.
            if (status == kNfsOk) status = ReadData(exp, object.path, offset, count, data, done, eof);
            out.Write32(status);
            WritePostOpAttr(out, exp, object.status == kNfsOk ? &object.path : nullptr);
            // A failed read sends no count, eof or data, and the bulk buffer is left without a
            // length.
            if (status != kNfsOk) return kDispatchDone;
            // done is written twice: once as the reply's count and once as the opaque data's
            // length word.
            out.Write32(done);
            out.Write32(eof ? 1 : 0);
            out.Write32(done);
            // The bytes after the data are zeroed up to the padded length: done = 5 pads to 8 and
            // clears 3 bytes.
            std::memset(data + done, 0, XdrPadded(done) - done);
            out.SetBulkLength(XdrPadded(done));
            return kDispatchDone;
        }
        case kWrite3: {
            uint64_t offset = 0;
            uint32_t count = 0, stable = 0;
            opaque data;
            // The data opaque can be as large as kInputBufferSize; a longer one makes the call
            // garbage.
            if (!ReadHandle3(in, object) || !in.Read64(offset) || !in.Read32(count) || !in.Read32(stable) ||
                !data.Read(in, kInputBufferSize))
                return kDispatchGarbage;
            uint32_t status = object.status;
            // Any stable level other than UNSTABLE (0) asks WriteData to write synchronously.
            if (status == kNfsOk) status = WriteData(exp, object.path, offset, data.Data(), data.Length(), stable != 0);
            out.Write32(status);
            WriteWcc(out, exp, object.status == kNfsOk ? &object.path : nullptr);
            if (status == kNfsOk) {
                // The count sent back is the length of the data received, not the count argument.
                out.Write32(data.Length());
                out.Write32(stable == 0 ? 0 : 2);  // UNSTABLE stays unstable until COMMIT; else FILE_SYNC
                out.WriteBytes(writeVerifier_.data(), writeVerifier_.size());
            }
            return kDispatchDone;
        }
        case kCreate3: {
            uint32_t how = 0;
            SetAttributes set;
            // createmode3 UNCHECKED, GUARDED and EXCLUSIVE are 0 to 2, cast to CreateMode by
            // position, so the enum's order must match; above 2 is garbage.
            if (!ReadHandle3(in, folder) || !ReadName(in, name) || !in.Read32(how) || how > 2) return kDispatchGarbage;
            // EXCLUSIVE carries an 8-byte verifier instead of sattr3, which is stepped over, so
            // set stays empty for it.
            if (how == 2 ? !in.Skip(8) : !ReadSattr3(in, set)) return kDispatchGarbage;
            std::string path;
            uint32_t status = folder.status;
            if (status == kNfsOk)
                status = CreateFile(exp, folder.path, name, static_cast<CreateMode>(how), set, path);
            WriteNewEntry3(out, exp, status, path, folder);
            return kDispatchDone;
        }
        case kMkdir3: {
            SetAttributes set;
            if (!ReadHandle3(in, folder) || !ReadName(in, name) || !ReadSattr3(in, set)) return kDispatchGarbage;
            std::string path;
            uint32_t status = folder.status;
            if (status == kNfsOk) status = MakeFolder(exp, folder.path, name, set, path);
            WriteNewEntry3(out, exp, status, path, folder);
            return kDispatchDone;
        }
        case kSymlink3: {
            SetAttributes set;
            std::string text;
            // The link text is decoded with ReadName, so it has the same kMaxNameArg cap as a
            // name.
            if (!ReadHandle3(in, folder) || !ReadName(in, name) || !ReadSattr3(in, set) || !ReadName(in, text))
                return kDispatchGarbage;
            std::string path;
            uint32_t status = folder.status;
            // Only the mode is taken from the attributes for the new link.
            if (status == kNfsOk) status = MakeLink(exp, folder.path, name, text, set.mode, path);
            WriteNewEntry3(out, exp, status, path, folder);
            return kDispatchDone;
        }
        case kRemove3:
        case kRmdir3: {
            if (!ReadHandle3(in, folder) || !ReadName(in, name)) return kDispatchGarbage;
            uint32_t status = folder.status;
            // REMOVE and RMDIR share one path; the flag tells RemoveEntry whether a folder is
            // expected.
            if (status == kNfsOk) status = RemoveEntry(exp, folder.path, name, procedure == kRmdir3);
            out.Write32(status);
            WriteWcc(out, exp, folder.status == kNfsOk ? &folder.path : nullptr);
            return kDispatchDone;
        }
        case kRename3: {
            if (!ReadHandle3(in, folder) || !ReadName(in, name) || !ReadHandle3(in, target) || !ReadName(in, toName))
                return kDispatchGarbage;
            // The first failing handle decides the status: the source folder's, and then the
            // target folder's.
            uint32_t status = folder.status != kNfsOk ? folder.status : target.status;
            if (status == kNfsOk) status = RenameEntry(exp, folder.path, name, target.path, toName);
            out.Write32(status);
            WriteWcc(out, exp, folder.status == kNfsOk ? &folder.path : nullptr);
            // Each folder gets its own wcc, with attributes only when its handle resolved.
            WriteWcc(out, exp, target.status == kNfsOk ? &target.path : nullptr);
            return kDispatchDone;
        }
        case kReaddir3:
        case kReaddirplus3: {
            const bool plus = procedure == kReaddirplus3;
            uint64_t cookie = 0;
            uint32_t count = 0, maxCount = 0;
            uint8_t verifier[8];
            // The cookie verifier is not checked, only sent back in the reply.
            if (!ReadHandle3(in, folder) || !in.Read64(cookie) || !in.ReadBytes(verifier, 8) || !in.Read32(count))
                return kDispatchGarbage;
            if (plus && !in.Read32(maxCount)) return kDispatchGarbage;
            // Bounded by what the output buffer holds besides the headers.
            const uint32_t limit = std::min<uint32_t>(plus ? maxCount : count, kOutputBufferSize - 1024);
            std::vector<std::string> names;
            uint32_t status = folder.status;
            if (status == kNfsOk) status = ListFolder(exp, folder.path, names);
            // The reply's start is kept so the size check can measure from it, and so a too-small
            // reply can be rewritten from there.
            const size_t start = out.Position();
            out.Write32(status);
            WritePostOpAttr(out, exp, folder.status == kNfsOk ? &folder.path : nullptr);
            if (status != kNfsOk) return kDispatchDone;
            out.WriteBytes(verifier, 8);
            int emitted = 0;
            // A cookie is an index into the listing: 0 starts at ".", and each entry's cookie is
            // its index plus one, so the next call resumes right after it.
            size_t index = cookie;
            for (; index < names.size(); ++index) {
                // READDIRPLUS also stops after kReaddirPlusEntries entries, whatever room is left.
                if (plus && emitted == kReaddirPlusEntries) break;
                const std::string path = ListedPath(folder.path, names[index]);
                const size_t before = out.Position();
                out.Write32(1);
                // The fileid comes from Handles().GetId for the entry's path, so it matches the id
                // used for that path elsewhere.
                out.Write64(Handles().GetId(path));
                out.WriteOpaque(names[index].data(), names[index].size());
                out.Write64(index + 1);
                if (plus) {
                    WritePostOpAttr(out, exp, &path);
                    out.Write32(1);
                    WriteHandle3(out, path);
                }
                // The entry, the list's end and eof must stay within the count.
                if (out.Overflowed() || out.Position() + 8 - start > limit) {
                    // An entry that does not fit is removed by cutting the stream back to where it
                    // began, so the reply ends with whole entries only.
                    out.Truncate(before);
                    out.Seek(0, 2);
                    break;
                }
                ++emitted;
            }
            // If not even the first remaining entry fits within the limit, the partial reply is
            // discarded and replaced by TOOSMALL with the folder's attributes.
            if (emitted == 0 && index < names.size()) {
                out.Truncate(start);
                out.Seek(0, 2);
                out.Write32(kNfsErrTooSmall);
                WritePostOpAttr(out, exp, &folder.path);
                return kDispatchDone;
            }
            // The list ends with value_follows 0, and eof is 1 only when every remaining name was
            // sent.
            out.Write32(0);
            out.Write32(index >= names.size() ? 1 : 0);
            return kDispatchDone;
        }
        case kFsstat3: {
            if (!ReadHandle3(in, object)) return kDispatchGarbage;
            struct statvfs fs;
            uint32_t status = object.status;
            // Statistics come from the export's root descriptor, whichever object the handle
            // names.
            if (status == kNfsOk) status = ::fstatvfs(exp.RootFd(), &fs) == 0 ? kNfsOk : kNfsErrIo;
            out.Write32(status);
            WritePostOpAttr(out, exp, object.status == kNfsOk ? &object.path : nullptr);
            if (status != kNfsOk) return kDispatchDone;
            // Block counts are multiplied by the fragment size to give bytes: 1000 blocks of 4096
            // bytes give 4096000.
            out.Write64(uint64_t{fs.f_blocks} * fs.f_frsize);
            out.Write64(uint64_t{fs.f_bfree} * fs.f_frsize);
            out.Write64(uint64_t{fs.f_bavail} * fs.f_frsize);
            out.Write64(fs.f_files);
            out.Write64(fs.f_ffree);
            out.Write64(fs.f_favail);
            out.Write32(0);  // invarsec
            return kDispatchDone;
        }
        case kFsinfo3: {
            if (!ReadHandle3(in, object)) return kDispatchGarbage;
            out.Write32(object.status);
            WritePostOpAttr(out, exp, object.status == kNfsOk ? &object.path : nullptr);
            if (object.status != kNfsOk) return kDispatchDone;
            // Read and write sizes match the caps READ and WRITE apply; the preferred sizes equal
            // the maximums.
            out.Write32(kReadMax);   // rtmax
            out.Write32(kReadMax);   // rtpref
            out.Write32(512);        // rtmult
            out.Write32(kWriteMax);  // wtmax
            out.Write32(kWriteMax);  // wtpref
            out.Write32(512);        // wtmult
            out.Write32(kDirPref);   // dtpref
            out.Write64(kMaxFileSize);
            out.Write32(0);          // time_delta: 1 ns
            out.Write32(1);
            out.Write32(0x10);       // FSF3_CANSETTIME
            return kDispatchDone;
        }
        case kPathconf3:
            // The handle is still decoded so that malformed arguments are reported as garbage
            // rather than as an unavailable procedure.
            if (!ReadHandle3(in, object)) return kDispatchGarbage;
            return kDispatchProcUnavail;
        case kCommit3: {
            uint64_t offset = 0;
            uint32_t count = 0;
            if (!ReadHandle3(in, object) || !in.Read64(offset) || !in.Read32(count)) return kDispatchGarbage;
            uint32_t status = object.status;
            // SyncFile gets only the path, so a commit covers the whole file whatever offset and
            // count say.
            if (status == kNfsOk) status = SyncFile(exp, object.path);
            out.Write32(status);
            WriteWcc(out, exp, object.status == kNfsOk ? &object.path : nullptr);
            // The same verifier as WRITE's, so a client can match its unstable writes against this
            // commit.
            if (status == kNfsOk) out.WriteBytes(writeVerifier_.data(), writeVerifier_.size());
            return kDispatchDone;
        }
        default: return kDispatchProcUnavail;  // MKNOD, LINK and beyond 21
    }
}

int CRPCProg_NFS::ProcessV2(I_Stream& in, O_Stream& out, uint32_t procedure) {
    const NfsExport& exp = *export_;
    HandleArg object, folder, target;
    std::string name, toName;
    switch (procedure) {
        case kNull2:
        case kRoot2:
        // ROOT and WRITECACHE are answered like NULL, with an empty successful reply.
        case kWritecache2: return kDispatchDone;
        case kGetattr2: {
            if (!ReadHandle2(in, object)) return kDispatchGarbage;
            // A stale handle goes straight to the attrstat with its status and no attributes.
            WriteAttrStat2(out, exp, object.status, object.path);
            return kDispatchDone;
        }
        case kSetattr2: {
            SetAttributes set;
            if (!ReadHandle2(in, object) || !ReadSattr2(in, set)) return kDispatchGarbage;
            uint32_t status = object.status;
            if (status == kNfsOk) status = SetAttributesOf(exp, object.path, set);
            // The reply carries the attributes as they are after the change; a failed change sends
            // only the status.
            WriteAttrStat2(out, exp, Status2(status), object.path);
            return kDispatchDone;
        }
        case kLookup2: {
            if (!ReadHandle2(in, folder) || !ReadName(in, name)) return kDispatchGarbage;
            std::string path;
            uint32_t status = folder.status;
            if (status == kNfsOk) status = LookupName(exp, folder.path, name, path);
            // On failure path stays empty and only the status is written.
            WriteDirOpRes2(out, exp, Status2(status), path);
            return kDispatchDone;
        }
        case kReadlink2: {
            if (!ReadHandle2(in, object)) return kDispatchGarbage;
            std::string text;
            uint32_t status = object.status;
            if (status == kNfsOk) status = ReadLinkText(exp, object.path, text);
            out.Write32(Status2(status));
            // The raw status is tested, not the Status2 mapping, so text is sent only on real
            // success.
            if (status == kNfsOk) out.WriteOpaque(text.data(), text.size());
            return kDispatchDone;
        }
        case kRead2: {
            uint32_t offset = 0, count = 0, total = 0;
            if (!ReadHandle2(in, object) || !in.Read32(offset) || !in.Read32(count) || !in.Read32(total))
                return kDispatchGarbage;
            // Version 2 reads are capped at 8192 bytes, and the buffer is sized to that count.
            count = std::min<uint32_t>(count, 8192);
            // Attributes are taken before the read, so the fattr in the reply shows the file as it
            // was before the read; if they cannot be read, the reply is IO.
            const auto attributes = object.status == kNfsOk ? exp.Attributes(object.path) : std::nullopt;
            uint32_t status = object.status == kNfsOk && !attributes ? kNfsErrIo : object.status;
            std::vector<uint8_t> buffer(count);
            uint32_t done = 0;
            bool eof = false;
            if (status == kNfsOk) status = ReadData(exp, object.path, offset, count, buffer.data(), done, eof);
            out.Write32(Status2(status));
            if (status != kNfsOk) return kDispatchDone;
            WriteFattr2(out, *attributes);
            // The data is written as an opaque of the bytes actually read, with its own padding.
            out.WriteOpaque(buffer.data(), done);
            return kDispatchDone;
        }
        case kWrite2: {
            uint32_t begin = 0, offset = 0, total = 0;
            opaque data;
            if (!ReadHandle2(in, object) || !in.Read32(begin) || !in.Read32(offset) || !in.Read32(total) ||
                !data.Read(in, 8192))
                return kDispatchGarbage;
            uint32_t status = object.status;
            // Version 2 writes are always synchronous, as the protocol has no unstable writes.
            if (status == kNfsOk) status = WriteData(exp, object.path, offset, data.Data(), data.Length(), true);
            WriteAttrStat2(out, exp, Status2(status), object.path);
            return kDispatchDone;
        }
        case kCreate2:
        case kMkdir2: {
            SetAttributes set;
            if (!ReadHandle2(in, folder) || !ReadName(in, name) || !ReadSattr2(in, set)) return kDispatchGarbage;
            std::string path;
            uint32_t status = folder.status;
            if (status == kNfsOk) {
                // Version 2 CREATE is always UNCHECKED, so it may open an existing file.
                status = procedure == kCreate2 ? CreateFile(exp, folder.path, name, CreateMode::Unchecked, set, path)
                                               : MakeFolder(exp, folder.path, name, set, path);
            }
            WriteDirOpRes2(out, exp, Status2(status), path);
            return kDispatchDone;
        }
        case kRemove2:
        case kRmdir2: {
            if (!ReadHandle2(in, folder) || !ReadName(in, name)) return kDispatchGarbage;
            uint32_t status = folder.status;
            if (status == kNfsOk) status = RemoveEntry(exp, folder.path, name, procedure == kRmdir2);
            out.Write32(Status2(status));
            return kDispatchDone;
        }
        case kRename2: {
            if (!ReadHandle2(in, folder) || !ReadName(in, name) || !ReadHandle2(in, target) || !ReadName(in, toName))
                return kDispatchGarbage;
            uint32_t status = folder.status != kNfsOk ? folder.status : target.status;
            if (status == kNfsOk) status = RenameEntry(exp, folder.path, name, target.path, toName);
            out.Write32(Status2(status));
            return kDispatchDone;
        }
        case kLink2:
            // LINK's arguments are decoded so malformed ones are garbage; a well-formed call gets
            // PROC_UNAVAIL.
            if (!ReadHandle2(in, object) || !ReadHandle2(in, folder) || !ReadName(in, name)) return kDispatchGarbage;
            return kDispatchProcUnavail;
        case kSymlink2: {
            SetAttributes set;
            std::string text;
            // Version 2 sends the link text before the attributes, the reverse of version 3's
            // order.
            if (!ReadHandle2(in, folder) || !ReadName(in, name) || !ReadName(in, text) || !ReadSattr2(in, set))
                return kDispatchGarbage;
            std::string path;
            uint32_t status = folder.status;
            if (status == kNfsOk) status = MakeLink(exp, folder.path, name, text, set.mode, path);
            out.Write32(Status2(status));
            return kDispatchDone;
        }
        case kReaddir2: {
            uint32_t cookie = 0, count = 0;
            if (!ReadHandle2(in, folder) || !in.Read32(cookie) || !in.Read32(count)) return kDispatchGarbage;
            std::vector<std::string> names;
            uint32_t status = folder.status;
            if (status == kNfsOk) status = ListFolder(exp, folder.path, names);
            out.Write32(Status2(status));
            if (status != kNfsOk) return kDispatchDone;
            // The reply stays within the client's count, and never over 8192 bytes.
            const uint32_t limit = std::min<uint32_t>(count, 8192);
            // Four bytes for the status and eight for the list end and eof are counted before any
            // entry.
            size_t used = 4 + 8;  // status, list end, eof
            size_t index = cookie;
            for (; index < names.size(); ++index) {
                // Each entry takes value_follows, fileid, the name and the cookie: a two-byte name
                // takes 4 + 4 + 8 + 4 = 20 bytes.
                const size_t size = 4 + 4 + XdrStringSize(names[index]) + 4;
                if (used + size > limit) break;
                used += size;
                out.Write32(1);
                // Only the low 32 bits of the id fit in a version 2 fileid.
                out.Write32(static_cast<uint32_t>(Handles().GetId(ListedPath(folder.path, names[index]))));
                out.WriteOpaque(names[index].data(), names[index].size());
                // The cookie is the index plus one, narrowed to 32 bits, matching how it is read
                // back.
                out.Write32(static_cast<uint32_t>(index + 1));
            }
            out.Write32(0);
            out.Write32(index >= names.size() ? 1 : 0);
            return kDispatchDone;
        }
        case kStatfs2: {
            if (!ReadHandle2(in, object)) return kDispatchGarbage;
            struct statvfs fs;
            uint32_t status = object.status;
            if (status == kNfsOk) status = ::fstatvfs(exp.RootFd(), &fs) == 0 ? kNfsOk : kNfsErrIo;
            out.Write32(status);
            if (status != kNfsOk) return kDispatchDone;
            //   tsize, bsize, blocks, bfree, bavail in blocks of 8192 bytes
            const auto blocks = [&](uint64_t n) {
                // Sizes are converted to 8192-byte blocks and capped at 32 bits: 1000 blocks of
                // 4096 bytes give 500.
                return static_cast<uint32_t>(std::min<uint64_t>(n * fs.f_frsize / 8192, 0xffffffffu));
            };
            // The transfer size and block size are both 8192, matching the READ cap and the block
            // unit used above.
            out.Write32(8192);
            out.Write32(8192);
            out.Write32(blocks(fs.f_blocks));
            out.Write32(blocks(fs.f_bfree));
            out.Write32(blocks(fs.f_bavail));
            return kDispatchDone;
        }
        default: return kDispatchProcUnavail;
    }
}

// Version 4 is only answered enough for a client to learn it is not served:
// NULL, and a COMPOUND whose first operation gets NFS4ERR_NOTSUPP.
int CRPCProg_NFS::ProcessV4(I_Stream& in, O_Stream& out, uint32_t procedure) {
    // Procedure 0 is NULL and 1 is COMPOUND; any other number is unavailable.
    if (procedure == 0) return kDispatchDone;
    if (procedure != 1) return kDispatchProcUnavail;
    opaque tag;
    uint32_t minor = 0, count = 0, firstOp = 0;
    // Only the tag, the minor version and the operation count are decoded; at most the first
    // operation's number is read after them.
    if (!tag.Read(in, 1024) || !in.Read32(minor) || !in.Read32(count)) return kDispatchGarbage;
    if (count > 0 && !in.Read32(firstOp)) return kDispatchGarbage;
    if (minor != 0) {
        // The tag is sent back, followed by an empty result list.
        out.Write32(10021);  // NFS4ERR_MINOR_VERS_MISMATCH
        tag.Write(out);
        out.Write32(0);
        return kDispatchDone;
    }
    if (count == 0) {
        // An empty COMPOUND succeeds with an empty result list.
        out.Write32(0);
        tag.Write(out);
        out.Write32(0);
        return kDispatchDone;
    }
    // One result follows: the first operation's number with the same status as the whole reply.
    out.Write32(10004);  // NFS4ERR_NOTSUPP
    tag.Write(out);
    out.Write32(1);
    out.Write32(firstOp);
    out.Write32(10004);
    return kDispatchDone;
}

NfsPrograms MakeNfsPrograms(const SettingsImage& settings) {
    // The settings fields are fixed-size arrays; copying each into a zeroed buffer one byte longer
    // guarantees a terminating zero.
    char root[sizeof settings.NFS_RootDir + 1] = {};
    std::memcpy(root, settings.NFS_RootDir, sizeof settings.NFS_RootDir);
    char exportName[sizeof settings.NFS_ExportName + 1] = {};
    std::memcpy(exportName, settings.NFS_ExportName, sizeof settings.NFS_ExportName);
    const NfsConfig config = NfsConfigFrom(settings);
    NfsPrograms programs;
    // An empty setting only logs a warning; both programs are still built.
    if (root[0] == '\0' || exportName[0] == '\0') {
        LogLine(kLogError, "NFS  Warn: NFS_RootDir or NFS_ExportName is empty; nothing is exported");
    }
    // One export object is made even when the root is empty or cannot be opened, and the NFS and
    // mount programs share it.
    auto exported = std::make_shared<NfsExport>(root, config.uid, config.gid, config.readOnly);
    if (root[0] != '\0' && !exported->Valid())
        LogLine(kLogError, "NFS  Err: cannot open NFS_RootDir \"%s\"", root);
    programs.nfs = std::make_unique<CRPCProg_NFS>(config, exported);
    // exportName is terminated by the copy above, so the mount program gets a proper C string,
    // which may be empty.
    programs.mount = std::make_unique<CRPCProg_Mount>(exportName[0] ? exportName : "", exported);
    return programs;
}

}  // namespace quilo::fileserv
