// Arbitrary datagrams on the DNS port: the header check, the question parser
// and the reply builder must never read outside the datagram, and an accepted
// question must decode to exactly as many characters as its encoding allows. Inputs whose first
// byte is odd get a standard query header in front of the rest, so that random
// bytes reach the question parser and not only the header check.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "udpserv/dns_question.h"

namespace {

void Check(std::span<const uint8_t> datagram) {
    (void)quilo::IsSimpleDnsQuery(datagram);
    const auto question = quilo::ParseDnsQuestion(datagram);
    if (!question) return;
    // Length bytes become dots: a name of N encoded bytes reads as N - 2
    // characters (the root name, one zero byte, as none).
    if (question->querySize > datagram.size()) std::abort();
    const size_t encoded = question->querySize - quilo::kDnsHeaderSize - 4;
    if (question->name.size() != (encoded == 1 ? 0 : encoded - 2)) std::abort();
    const auto answered = quilo::BuildDnsReply(datagram, 0x0100007F);
    const auto refused = quilo::BuildDnsReply(datagram, 0);
    if (answered.size() != datagram.size() + 16 || refused.size() != datagram.size()) std::abort();
    if (!(answered[2] & 0x80) || answered[7] != 1 || refused[7] != 0) std::abort();
    if (refused[3] != ((datagram[3] & 0xF4) | 0x04)) std::abort();
    if (answered[10] != 0 || answered[11] != 0) std::abort();  // an OPT record is never repeated
    const auto noData = quilo::BuildDnsReply(datagram.first(question->querySize), 0x0100007F, true);
    if (noData.size() != question->querySize || noData[7] != 0 || (noData[3] & 0x0F) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0 && (data[0] & 1)) {
        std::vector<uint8_t> query = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
        query.insert(query.end(), data + 1, data + size);
        Check(query);
        return 0;
    }
    Check(std::span<const uint8_t>(data, size));
    return 0;
}
