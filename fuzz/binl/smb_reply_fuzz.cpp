// The share probe's reading of SMB replies and of the share query's output:
// arbitrary bytes must never be read past their end.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "binl/smb_messages.h"
#include "platform/share_info.h"

using namespace quilo::binl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> reply(data, size);
    for (uint8_t command : {smb::kNegotiate, smb::kSessionSetupAndX, smb::kNtCreateAndX, smb::kClose,
                            smb::kLogoffAndX}) {
        if (smb::CheckReply(reply, command) != smb::ReplyCheck::Ok) continue;
        (void)smb::Status(reply);
        (void)smb::Uid(reply);
        (void)smb::Tid(reply);
        if (!smb::HoldsWords(reply)) continue;
        (void)smb::ReadNegotiate(reply);
        (void)smb::ReadTreeService(reply);
        (void)smb::ReadFid(reply);
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    (void)quilo::ParseShareQueryOutput(0, text);
    (void)quilo::ParseShareQueryOutput(1, text);
    return 0;
}
