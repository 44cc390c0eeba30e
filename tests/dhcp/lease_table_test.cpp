/*
 * Tests LeaseTable address allocation over an AddressPool, the console lease list built from the
 * table, and lease persistence through SettingsLeaseStore and LoadPersistedLeases. A pool is a
 * walk of its size from the first address, using nextPoolAddress, which skips .255 and .0. That is
 * why counts, Last() and Contains follow the walk rather than the numeric span. A FakeDhcpClock
 * drives offer, lease and expiry times. Most persistence tests replace the settings file with a
 * key map. One test goes through the real commit queue into an ini file. Another loads stored keys
 * back to check which records survive.
 */
#include "dhcp/lease/lease_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/paths.h"
#include "core/service_table.h"
#include "core/settings.h"
#include "core/settings_store.h"
#include "dhcp/lease/lease_list.h"
#include "dhcp/lease/lease_persistence.h"
#include "platform/net_interfaces.h"
#include "testkit/dhcp_testkit.h"
#include "testkit/test_environment.h"

namespace quilo {
namespace {

using test::FakeDhcpClock;
using test::Ip;
using test::LogCapture;

// Test MACs differ only in the last byte, so Mac(n) stands for client n.
HardwareAddress Mac(uint8_t last) { return {0x02, 0, 0, 0, 0, last}; }

// Each fixture resets process settings and configures a fresh table. The expiry test shows that
// 2880 is counted in minutes: advancing 2880*60+1 seconds expires a lease.
struct PoolFixture {
    explicit PoolFixture(const char* first = "192.168.20.100", uint32_t size = 10) {
        test::ResetProcessSettings();
        table.Configure({ntohl(Ip(first)), size}, 2880);
    }
    // Returns the dotted text of the granted address, or "none" when allocateAddress gives null. A
    // requested value of 0 asks for no particular address.
    std::string Allocate(uint8_t client, const char* requested = nullptr) {
        LeaseRecord* r = table.allocateAddress(requested ? Ip(requested) : 0, Mac(client));
        return r ? DottedAddress(r->address) : "none";
    }
    // Tests move this clock with Advance and Set to age offers and leases.
    FakeDhcpClock clock;
    LeaseTable table;
};

TEST(LeaseTable, SuccessorSkipsBroadcastAndNetworkAddresses) {
    EXPECT_EQ(nextPoolAddress(ntohl(Ip("10.0.0.253"))), ntohl(Ip("10.0.0.254")));
    EXPECT_EQ(nextPoolAddress(ntohl(Ip("10.0.0.254"))), ntohl(Ip("10.0.1.1")));
    EXPECT_EQ(nextPoolAddress(ntohl(Ip("10.0.0.255"))), ntohl(Ip("10.0.1.1")));
}

// A new client gets the lowest free address of the walk, so gaps below the highest taken address
// are filled first: the third case gets .102 and the fourth gets .100.
TEST(LeaseTable, NewClientsGetThePoolInPreferenceOrder) {
    struct Case {
        std::vector<const char*> existing;  // taken first, by clients 100+
        const char* expected;
    };
    const Case cases[] = {
        {{}, "192.168.20.100"},
        {{"192.168.20.100"}, "192.168.20.101"},
        {{"192.168.20.100", "192.168.20.101", "192.168.20.103"}, "192.168.20.102"},
        {{"192.168.20.101", "192.168.20.102"}, "192.168.20.100"},
        {{"192.168.20.100", "192.168.20.102", "192.168.20.104"}, "192.168.20.101"},
    };
    for (const auto& c : cases) {
        PoolFixture f;
        uint8_t client = 100;
        // Each existing address is asked for by its own client and must be granted as asked.
        for (const char* address : c.existing) ASSERT_EQ(f.Allocate(client++, address), address);
        EXPECT_EQ(f.Allocate(1), c.expected) << "after " << c.existing.size() << " records";
    }
}

TEST(LeaseTable, WalkAcrossTheBoundarySkipsDot255AndDot0) {
    PoolFixture f("10.0.0.250", 10);
    const char* expected[] = {"10.0.0.250", "10.0.0.251", "10.0.0.252", "10.0.0.253", "10.0.0.254",
                              "10.0.1.1",   "10.0.1.2",   "10.0.1.3",   "10.0.1.4",   "10.0.1.5"};
    uint8_t client = 1;
    for (const char* address : expected) EXPECT_EQ(f.Allocate(client++), address);
    EXPECT_EQ(f.table.count(), 10u);
    EXPECT_EQ(f.Allocate(client++), "none");
}

TEST(LeaseTable, AddressesOffTheWalkAreNotInThePool) {
    PoolFixture f("10.0.0.250", 10);
    for (uint8_t c = 1; c <= 5; ++c) f.Allocate(c);  // .250 - .254
    // Asked-for addresses inside the numeric range but off the walk, or past
    // its end, are not granted: the next address of the walk is.
    EXPECT_EQ(f.Allocate(6, "10.0.0.255"), "10.0.1.1");
    EXPECT_EQ(f.Allocate(7, "10.0.1.0"), "10.0.1.2");
    EXPECT_EQ(f.Allocate(8, "10.0.1.6"), "10.0.1.3");
    EXPECT_EQ(f.Allocate(9, "10.0.1.5"), "10.0.1.5");
    // No address may appear twice in byAddress after these redirected requests.
    std::map<uint32_t, int> seen;
    for (auto* r : f.table.byAddress()) EXPECT_EQ(++seen[r->address], 1) << DottedAddress(r->address);
}

TEST(LeaseTable, PoolHoldsExactlyTheAddressesOfTheWalk) {
    struct Case {
        const char* first;
        uint32_t size;
    } cases[] = {{"10.0.0.250", 10}, {"10.0.0.1", 254}, {"10.0.0.1", 255}, {"10.0.0.0", 3},
                 {"10.0.0.255", 4},  {"10.0.0.254", 1}, {"10.0.0.100", 600}};
    for (const auto& c : cases) {
        AddressPool pool{ntohl(Ip(c.first)), c.size};
        std::set<uint32_t> walk;
        uint32_t at = pool.first;
        for (uint32_t n = 0; n < c.size; ++n, at = nextPoolAddress(at)) walk.insert(at);
        EXPECT_EQ(pool.Last(), *walk.rbegin()) << c.first << " +" << c.size;
        for (uint32_t a = pool.first - 2; a <= *walk.rbegin() + 300; ++a)
            ASSERT_EQ(pool.Contains(a), walk.count(a) == 1) << c.first << " +" << c.size << ": " << DottedAddress(htonl(a));
    }
    // A default pool contains nothing, not even address 0.
    EXPECT_FALSE(AddressPool{}.Contains(0));
}

// A known client asking for nothing gets its address back with offerTime refreshed. Asking for
// another address moves it, and the old record is freed, so the count stays at 1.
TEST(LeaseTable, KnownClientGetsItsAddressAgainAndMayMove) {
    PoolFixture f;
    LogCapture log;
    EXPECT_EQ(f.Allocate(1, "192.168.20.105"), "192.168.20.105");
    f.clock.Advance(30);
    EXPECT_EQ(f.Allocate(1), "192.168.20.105");
    EXPECT_EQ(f.table.findLeaseByHardware(Mac(1))->offerTime, f.clock.Now());
    EXPECT_TRUE(log.Contains("DHCP Inf: Reply with previously allocated : 192.168.20.105"));
    EXPECT_EQ(f.Allocate(1, "192.168.20.107"), "192.168.20.107");
    EXPECT_TRUE(log.Contains("DHCP Inf: Freeing lease 192.168.20.105 owned by MAC 02:00:00:00:00:01"));
    EXPECT_EQ(f.table.count(), 1u);
    EXPECT_EQ(f.table.findLeaseByAddress(Ip("192.168.20.105")).record, nullptr);
}

TEST(LeaseTable, RequestedAddressHeldByAnotherClientIsNotGiven) {
    PoolFixture f;
    LogCapture log;
    // After the ACK, client 2's request for .104 is refused and the lowest free address is offered
    // instead.
    ASSERT_EQ(f.Allocate(1, "192.168.20.104"), "192.168.20.104");
    f.table.markAcknowledged(f.table.findLeaseByHardware(Mac(1)));
    EXPECT_EQ(f.Allocate(2, "192.168.20.104"), "192.168.20.100");
    // Once that lease has expired the address is free for the asking.
    f.clock.Advance(2880 * 60 + 1);
    EXPECT_EQ(f.Allocate(3, "192.168.20.104"), "192.168.20.104");
    EXPECT_TRUE(log.Contains("DHCP Inf: Request for 192.168.20.104 granted"));
    EXPECT_EQ(f.table.findLeaseByAddress(Ip("192.168.20.104")).record->mac, Mac(3));
}

// With the pool full, only an unacknowledged offer is reclaimed, and only once it is older than
// 120 seconds: at 60 s there is none, at 121 s client 2's record is removed and its address given.
// Acknowledged records are never taken.
TEST(LeaseTable, FullPoolReusesOnlyOffersOlderThan120Seconds) {
    PoolFixture f("192.168.20.100", 3);
    f.Allocate(1);
    f.table.markAcknowledged(f.table.findLeaseByHardware(Mac(1)));
    f.Allocate(2);  // offered, never acknowledged
    f.Allocate(3);
    f.table.markAcknowledged(f.table.findLeaseByHardware(Mac(3)));
    f.clock.Advance(60);
    EXPECT_EQ(f.Allocate(9), "none");
    f.clock.Advance(61);
    LogCapture log;
    EXPECT_EQ(f.Allocate(9), "192.168.20.101");
    EXPECT_TRUE(log.Contains("DHCP Inf: Reply with reuse : 192.168.20.101"));
    EXPECT_EQ(f.table.findLeaseByHardware(Mac(2)), nullptr);
}

// releaseLease is true only for a client holding a lease. The released record keeps its owner, so
// that client gets the same address back, yet another client's request for it is still granted.
TEST(LeaseTable, ReleaseKeepsTheOwnerButFreesTheAddress) {
    PoolFixture f("192.168.20.100", 1);
    f.Allocate(1);
    f.table.markAcknowledged(f.table.findLeaseByHardware(Mac(1)));
    EXPECT_TRUE(f.table.releaseLease(Mac(1)));
    EXPECT_FALSE(f.table.releaseLease(Mac(2)));
    EXPECT_EQ(f.Allocate(1), "192.168.20.100");  // the same client, same address
    f.table.releaseLease(Mac(1));
    EXPECT_EQ(f.Allocate(2, "192.168.20.100"), "192.168.20.100");  // anyone else may take it
}

TEST(LeaseTable, PingableAddressesAreHeldAndSkipped) {
    PoolFixture f;
    LogCapture log;
    std::vector<std::string> probed;
    // The probe records every address it is asked about and reports .100 and .101 as answering.
    auto probe = [&](uint32_t a) {
        probed.push_back(DottedAddress(a));
        return a == Ip("192.168.20.100") || a == Ip("192.168.20.101");
    };
    // With message type 1 each candidate is probed before it is offered. Answering addresses are
    // kept as non-free records under kPingPlaceholderOwner, so .100 and .101 are skipped and three
    // probes lead to .102.
    LeaseRecord* r = f.table.allocateWithPing(1, 0, Mac(1), true, probe);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(DottedAddress(r->address), "192.168.20.102");
    EXPECT_EQ(probed.size(), 3u);
    // The text is a common prefix of the .100 and .101 lines, so both are counted.
    EXPECT_EQ(log.Count("DHCP Inf: Suppress pingable address 192.168.20.10"), 2);
    auto held = f.table.findLeaseByAddress(Ip("192.168.20.100"));
    EXPECT_EQ(held.record->mac, kPingPlaceholderOwner);
    EXPECT_FALSE(held.free);
    // Only a DISCOVER pings.
    probed.clear();
    // With message type 3 no probe is made.
    f.table.allocateWithPing(3, 0, Mac(2), true, probe);
    EXPECT_TRUE(probed.empty());
    // Every address answering: no address, and the loop ends.
    EXPECT_EQ(f.table.allocateWithPing(1, 0, Mac(3), true, [](uint32_t) { return true; }), nullptr);
}

// recordAddressInUse stores the address under the given owner, with kHeldLeaseStart as its lease
// start and a nonzero offer time, and logs the addition.
TEST(LeaseTable, DeclinedAddressIsHeldForItsRealOwner) {
    PoolFixture f;
    LogCapture log;
    f.table.recordAddressInUse(Ip("192.168.20.103"), Mac(77));
    auto found = f.table.findLeaseByAddress(Ip("192.168.20.103"));
    ASSERT_NE(found.record, nullptr);
    EXPECT_EQ(found.record->mac, Mac(77));
    EXPECT_EQ(found.record->leaseStart, kHeldLeaseStart);
    EXPECT_NE(found.record->offerTime, 0);
    EXPECT_TRUE(log.Contains("DHCP Inf: Added lease for existing address 192.168.20.103"));
}

// Client 1 takes .100. .101 answers the probe and is held as a placeholder, and client 2 gets
// .102. After 30 s client 1 is acknowledged; after 60 s more the list is built.
TEST(LeaseList, ConsoleRecordsAndLogLines) {
    PoolFixture f;
    LogCapture log;
    f.Allocate(1);
    f.table.allocateWithPing(1, 0, Mac(2), true, [](uint32_t a) { return a == Ip("192.168.20.101"); });
    f.clock.Advance(30);
    f.table.markAcknowledged(f.table.findLeaseByHardware(Mac(1)));
    f.clock.Advance(60);
    auto message = BuildLeaseList(f.table);
    // The message is a 4-byte header, with the record count in byte 0, followed by fixed-size
    // records in address order. Each record has the address text at offset 0, the MAC text at 16
    // ("-" for the placeholder) and an 8-byte lease start at 51.
    ASSERT_EQ(message.size(), 4 + 3 * kLeaseListRecordSize);
    EXPECT_EQ(message[0], 3);
    const uint8_t* second = message.data() + 4 + kLeaseListRecordSize;
    EXPECT_STREQ(reinterpret_cast<const char*>(second), "192.168.20.101");
    EXPECT_STREQ(reinterpret_cast<const char*>(second + 16), "-");
    EXPECT_STREQ(reinterpret_cast<const char*>(message.data() + 4 + 16), "02:00:00:00:00:01");
    int64_t leaseStart;
    std::memcpy(&leaseStart, message.data() + 4 + 51, 8);
    EXPECT_EQ(leaseStart, f.table.findLeaseByHardware(Mac(1))->leaseStart);
    logLeaseList(f.table);
    // Age runs from the offer time, 30 + 60 = 90 seconds for both clients. The acknowledged lease
    // is shown as Ack and client 2's unacknowledged one as Nak.
    EXPECT_TRUE(log.Contains("DHCP Inf: Lease 0: IP 192.168.20.100, MAC 02:00:00:00:00:01, Age 90 sec, Ack"));
    EXPECT_TRUE(log.Contains("DHCP Inf: Lease 2: IP 192.168.20.102, MAC 02:00:00:00:00:02, Age 90 sec, Nak"));
}

TEST(LeaseList, AtMostFiftyRecords) {
    PoolFixture f("10.1.0.1", 60);
    for (int c = 1; c <= 55; ++c) f.Allocate(static_cast<uint8_t>(c));
    // With 55 records the list is cut at 50.
    EXPECT_EQ(BuildLeaseList(f.table).size(), 4 + 50 * kLeaseListRecordSize);
}

// Persistence through a key map standing in for the settings file.
struct StoreFixture : PoolFixture {
    // The store's writer puts each key into the map and counts writes; its bool argument is
    // ignored. Persistence is switched on before the store is attached.
    StoreFixture() : store([this](const std::string& k, const std::string& v, bool) {
          keys[k] = v;
          ++writes;
      }) {
        UpdateSettings([&](SettingsImage& s) { s.DHCP_PersistantLeases = 1; });
        table.SetStore(&store);
    }
    std::map<std::string, std::string> keys;
    int writes = 0;
    SettingsLeaseStore store;
};

// TZ is fixed because times are stored as local time in MM/DD/YYYY/HH:MM:SS form. An
// unacknowledged lease start is written as time 0 in that zone. ParseLeaseTime reverses the format
// and gives 0 for text it cannot read.
TEST(LeasePersistence, KeysAndTimeFormatAfterTheFirstOffer) {
    ::setenv("TZ", "Europe/Paris", 1);
    ::tzset();
    StoreFixture f;
    f.clock.Set(1717986918);  // 10 June 2024 02:35:18 UTC
    f.Allocate(0xAB);
    EXPECT_EQ(f.keys["DHCP_Lease_NumLeases"], "1");
    EXPECT_EQ(f.keys["DHCP_Lease_0DHCP_MAC"], "02:00:00:00:00:AB");
    EXPECT_EQ(f.keys["DHCP_Lease_0DHCP_IP"], "192.168.20.100");
    EXPECT_EQ(f.keys["DHCP_Lease_0DHCP_InitialOfferTime"], "06/10/2024/04:35:18");
    EXPECT_EQ(f.keys["DHCP_Lease_0DHCP_LeaseStartTime"], "01/01/1970/01:00:00");
    EXPECT_EQ(ParseLeaseTime("06/10/2024/04:35:18"), 1717986918);
    EXPECT_EQ(ParseLeaseTime("garbage"), 0);
}

// Switching persistence off after the store is attached is enough to stop all writes.
TEST(LeasePersistence, OffPersistsNothing) {
    StoreFixture f;
    UpdateSettings([&](SettingsImage& s) { s.DHCP_PersistantLeases = 0; });
    f.Allocate(1);
    EXPECT_TRUE(f.keys.empty());
}

TEST(LeasePersistence, RenumbersOnInsertAndWritesOnlyWhatChanged) {
    StoreFixture f;
    for (uint8_t c = 1; c <= 5; ++c) f.Allocate(c);
    int before = f.writes;
    // Appending a record writes only the count and that record's four keys.
    f.Allocate(6);  // appended at the end: count and its own four keys
    EXPECT_EQ(f.writes - before, 5);
    // Freeing the lowest record renumbers the rest down by one: index 0 becomes .101 and index 4
    // becomes .105.
    f.table.freeLease(f.table.findLeaseByHardware(Mac(1)));
    EXPECT_EQ(f.keys["DHCP_Lease_NumLeases"], "5");
    EXPECT_EQ(f.keys["DHCP_Lease_0DHCP_IP"], "192.168.20.101");
    EXPECT_EQ(f.keys["DHCP_Lease_4DHCP_IP"], "192.168.20.105");
    f.clock.Advance(5);
    before = f.writes;
    // Acknowledging rewrites only that record's lease start: one write.
    f.table.markAcknowledged(f.table.findLeaseByHardware(Mac(3)));
    EXPECT_EQ(f.writes - before, 1);
}

// The table rewrites only the records from the first one that moved; the
// stored keys must still say what a full rewrite of the table would say.
TEST(LeasePersistence, PartialRewritesMatchAFullRewrite) {
    StoreFixture f;
    // The pool is reconfigured to 12 addresses so that the steps' requests up to .111 lie inside
    // it.
    f.table.Configure({ntohl(Ip("192.168.20.100")), 12}, 2880);
    // Each step is checked against a fresh RewriteAll into a separate map: every key a full
    // rewrite produces must match. Each record's index must also equal its position, addresses
    // must rise strictly, and lookup by MAC must find the same record.
    auto check = [&](const char* step) {
        std::map<std::string, std::string> full;
        SettingsLeaseStore fresh([&](const std::string& k, const std::string& v, bool) { full[k] = v; });
        fresh.RewriteAll(f.table.byAddress(), 0);
        for (const auto& [key, value] : full) EXPECT_EQ(f.keys[key], value) << step << ": " << key;
        const auto& records = f.table.byAddress();
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i]->index, i) << step;
            if (i > 0) {
                EXPECT_LT(ntohl(records[i - 1]->address), ntohl(records[i]->address)) << step;
            }
            EXPECT_EQ(f.table.findLeaseByHardware(records[i]->mac), records[i]) << step;
        }
    };
    struct Step {
        uint8_t client;
        const char* requested;  // nullptr: any address; "free": free the client's lease
    } steps[] = {
        {1, "192.168.20.105"}, {2, nullptr},          {3, "192.168.20.103"}, {4, nullptr},
        {5, "192.168.20.110"}, {2, "free"},           {6, nullptr},          {1, "192.168.20.100"},
        {7, "192.168.20.108"}, {3, "192.168.20.111"}, {4, "free"},           {8, nullptr},
    };
    // The steps mix new clients, moves (client 1 to .100, client 3 to .111) and frees, all of
    // which shift record indices.
    for (const auto& s : steps) {
        const std::string label = std::to_string(s.client) + (s.requested ? std::string(" ") + s.requested : "");
        if (s.requested && std::string(s.requested) == "free")
            f.table.freeLease(f.table.findLeaseByHardware(Mac(s.client)));
        else
            ASSERT_NE(f.Allocate(s.client, s.requested), "none") << label;
        check(label.c_str());
    }
}

// The serving thread only puts lease keys; they reach the file together, in
// the order the table first wrote them, when a commit is asked for.
TEST(LeasePersistence, KeysWaitForACommitAndKeepTheirOrder) {
    test::TempDir dir;
    PoolFixture f;
    // The real commit queue is used here: IniPath points at a temp file, and batches left by
    // earlier tests are drained so that LastPut and Durable count only this test's keys.
    IniPath = dir.File("Quilo.ini");
    SettingsCommitQueue::Batch earlier;  // keys other tests left waiting
    if (LeaseCommits().Take(earlier)) LeaseCommits().Report(std::move(earlier), true, "");
    UpdateSettings([&](SettingsImage& s) { s.DHCP_PersistantLeases = 1; });
    SettingsLeaseStore store;
    f.table.SetStore(&store);
    f.Allocate(1);
    f.Allocate(2);
    f.table.markAcknowledged(f.table.findLeaseByHardware(Mac(1)));
    // Until a commit is asked for, the file stays empty and the last put is ahead of the durable
    // mark.
    EXPECT_EQ(dir.Read("Quilo.ini"), "");
    EXPECT_GT(LeaseCommits().LastPut(), LeaseCommits().Durable());
    LeaseCommits().RequestCommit();  // no Registry thread: written here
    // After the commit, Durable catches up. Each expected line is then searched for from the
    // previous match, so the keys must appear in the file in put order.
    EXPECT_EQ(LeaseCommits().Durable(), LeaseCommits().LastPut());
    const std::string ini = dir.Read("Quilo.ini");
    const char* order[] = {"DHCP_Lease_NumLeases=2", "DHCP_Lease_0DHCP_MAC=02:00:00:00:00:01",
                           "DHCP_Lease_0DHCP_IP=192.168.20.100", "DHCP_Lease_0DHCP_InitialOfferTime=",
                           "DHCP_Lease_0DHCP_LeaseStartTime=", "DHCP_Lease_1DHCP_MAC=02:00:00:00:00:02",
                           "DHCP_Lease_1DHCP_IP=192.168.20.101"};
    size_t at = 0;
    for (const char* line : order) {
        size_t found = ini.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " in\n" << ini;
        at = found;
    }
    // The ACK stored the clock's current time as the lease start, read back through ReadLeaseKey.
    EXPECT_EQ(ParseLeaseTime(ReadLeaseKey("DHCP_Lease_0DHCP_LeaseStartTime")), f.clock.Now());
}

TEST(LeasePersistence, LoadKeepsValidRecordsAndCutsToThePool) {
    test::MessageBoxCapture boxes;
    // NumLeases says 12 while the pool holds 10.
    std::map<std::string, std::string> stored{{"DHCP_Lease_NumLeases", "12"}};
    auto put = [&](int n, const char* mac, const char* ip, const char* offer, const char* start) {
        stored[LeaseKeyName(n, "DHCP_MAC")] = mac;
        stored[LeaseKeyName(n, "DHCP_IP")] = ip;
        stored[LeaseKeyName(n, "DHCP_InitialOfferTime")] = offer;
        stored[LeaseKeyName(n, "DHCP_LeaseStartTime")] = start;
    };
    put(0, "2:0:0:0:0:1", "192.168.20.104", "06/10/2024/04:35:18", "06/10/2024/04:36:18");
    put(1, "02:00:00:00:00:02", "192.168.20.200", "", "");       // outside the pool
    put(2, "00:00:00:00:00:00", "192.168.20.101", "", "");       // no owner
    put(3, "02:00:00:00:00:04", "192.168.20.104", "", "");       // duplicate address
    put(4, "02:00:00:00:00:05", "192.168.20.100", "bad", "");
    for (int n = 5; n < 12; ++n) put(n, "02:00:00:00:01:00", ("192.168.20." + std::to_string(100 + n)).c_str(), "", "");
    AddressPool pool{ntohl(Ip("192.168.20.100")), 10};
    // Record 1 lies outside the pool, record 2 has an all-zero MAC and record 3 repeats record 0's
    // address, and all three are dropped. Record 0's short MAC digits read as Mac(1). Records 10
    // and 11 fall outside the pool. That leaves records 0, 4 and 5 to 9.
    auto records = LoadPersistedLeases([&](const std::string& k) { return stored.count(k) ? stored[k] : ""; }, pool,
                                       nullptr);
    ASSERT_EQ(records.size(), 7u);  // records 0, 4 and 5..9
    EXPECT_EQ(records[0].mac, Mac(1));
    // Record 0's lease start is 60 seconds after its offer, matching the stored texts.
    EXPECT_EQ(records[0].leaseStart - records[0].offerTime, 60);
    // Record 4's unreadable offer time loads as 0.
    EXPECT_EQ(records[1].offerTime, 0);
    auto texts = boxes.Texts();
    // A message box reports that the pool is too small for the stored leases.
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts[0].find("The pool size is too small for the number of leases, ignoring extra leases"),
              std::string::npos);
}

// Leases written for a pool crossing .255 load back in full, the last being 10.70.1.5.
TEST(LeasePersistence, APoolAcrossDot255SurvivesARestart) {
    StoreFixture f;
    f.table.Configure({ntohl(Ip("10.70.0.250")), 10}, 2880);
    for (uint8_t c = 1; c <= 10; ++c) ASSERT_NE(f.Allocate(c), "none");
    auto records = LoadPersistedLeases([&](const std::string& k) { return f.keys.count(k) ? f.keys[k] : ""; },
                                       {ntohl(Ip("10.70.0.250")), 10}, nullptr);
    ASSERT_EQ(records.size(), 10u);
    EXPECT_EQ(DottedAddress(records.back().address), "10.70.1.5");
}

}  // namespace
}  // namespace quilo
