// The listening policy: reading "QORtransPolicy.cfg" (settings, scopes, malformed lines) and the
// decisions taken at accept, at each read and on the idle timer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "trans/policy/listen_policy.h"

using namespace qortrans;

namespace {

// Holds the parsed policy together with the reports made on the way, each as a pair of line number
// and text. The policy lives on the heap, so a Parsed can be moved but not copied, and the
// policy's address stays the same when it is returned.
struct Parsed {
    std::unique_ptr<ListenPolicy> policy = std::make_unique<ListenPolicy>();
    std::vector<std::pair<int, std::string>> reports;
};

// Runs the parser over a text in memory. One callback hands out the bytes one at a time and the
// other collects the reports in the order they are made, which is why tests can check them by
// index.
Parsed parse(const std::string &text)
{
    struct Source {
        // Refers to the caller's string without copying it, so embedded NUL bytes reach the parser
        // and the size, not a terminator, decides where the text ends.
        const std::string &bytes;
        size_t pos;
        // Set once -1 has been handed out. The parser must stop at the first end it sees, and a
        // further read fails the running test.
        bool ended;
    } source{text, 0, false};
    Parsed out;
    fnParseListenPolicy(
        *out.policy,
        [](void *c) {
            Source *s = static_cast<Source *>(c);
            EXPECT_FALSE(s->ended) << "read again after the end";
            if (s->pos >= s->bytes.size()) {
                s->ended = true;
                return -1;
            }
            // Going through unsigned char keeps a byte of 0xFF at 255. With a signed char it would
            // become -1 and look like the end of the file.
            return static_cast<int>(static_cast<unsigned char>(s->bytes[s->pos++]));
        },
        &source,
        [](void *c, int line, const char *report) {
            static_cast<Parsed *>(c)->reports.emplace_back(line, report);
        },
        &out);
    return out;
}

// Builds an address with its first part in the top byte, so ip(127, 0, 0, 1) is 0x7F000001. The
// parts are not masked; a value above 255 would spill into the part before it.
uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// Joins the described lines, ending each with a line feed, so that a test can compare the whole
// description, including order and indentation, with one string.
std::string describe(const ListenPolicy &policy)
{
    std::string out;
    fnDescribeListenPolicy(
        policy,
        [](void *c, const char *line) {
            *static_cast<std::string *>(c) += line;
            *static_cast<std::string *>(c) += "\n";
        },
        &out);
    return out;
}

TEST(ListenPolicy, AnEmptyFileLimitsNothing)
{
    // No bytes at all, blank lines, both comment signs with either line end, and white space
    // without a line end: each must give neither a report nor a setting.
    for (const char *text : {"", "\n\n", "# only a comment\r\n  ; and another\n", "   \t  "}) {
        const Parsed p = parse(text);
        EXPECT_TRUE(p.reports.empty()) << text;
        const PolicySettings s = fnPolicyForPort(*p.policy, 5000);
        EXPECT_FALSE(s.restrictAddresses);
        EXPECT_FALSE(s.limitReception);
        // For the idle time and the connection counts 0 means no limit. The reception cap needs
        // its own flag because 0 is a valid cap there.
        EXPECT_EQ(s.idleCloseMs, 0u);
        EXPECT_EQ(s.maxConnectionsPerPeer, 0u);
        // A peer that already has 1000 connections is still accepted, since a limit of 0 is not
        // compared with the count.
        EXPECT_EQ(fnDecideAccept(s, ip(10, 1, 2, 3), 1000), AcceptDecision::Accept);
        EXPECT_FALSE(fnReceptionOverLimit(s, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu));
    }
}

TEST(ListenPolicy, PortSettingsOverrideThoseOfAllPortsOneByOne)
{
    // A line without a port and a line starting with "*" both set the value for all ports. The
    // text also mixes both line ends, so a carriage return left on a value would show up as a
    // report.
    const Parsed p = parse("# loopback everywhere, one subnet on 5000\n"
                           "allow 127.0.0.1\r\n"
                           "* max-reception-bytes 1000   # a trailing comment\n"
                           "idle-close-ms 30000\n"
                           "max-connections-per-peer 4\n"
                           "5000 allow 192.168.10.0/24\n"
                           "5000 allow 10.0.0.7\n"
                           "5000 max-reception-bytes none\n"
                           "6000 idle-close-ms none\n"
                           "6000 max-connections-per-peer 1\n"
                           "7000 allow any\n"
                           "7000 max-reception-bytes 0"); // last line without a line end
    // The streamed message is evaluated only when the check fails, so front() is never called on
    // an empty list.
    EXPECT_TRUE(p.reports.empty()) << p.reports.front().second;

    // Port 4000 has no line of its own and therefore shows the settings of all ports unchanged.
    const PolicySettings other = fnPolicyForPort(*p.policy, 4000);
    EXPECT_TRUE(fnPolicyAllowsAddress(other, ip(127, 0, 0, 1)));
    EXPECT_FALSE(fnPolicyAllowsAddress(other, ip(127, 0, 0, 2)));
    EXPECT_TRUE(other.limitReception);
    EXPECT_EQ(other.maxReceptionBytes, 1000u);
    EXPECT_EQ(other.idleCloseMs, 30000u);
    EXPECT_EQ(other.maxConnectionsPerPeer, 4u);

    const PolicySettings subnet = fnPolicyForPort(*p.policy, 5000);
    EXPECT_FALSE(fnPolicyAllowsAddress(subnet, ip(127, 0, 0, 1))) << "the port's list replaces the list of all ports";
    EXPECT_TRUE(fnPolicyAllowsAddress(subnet, ip(192, 168, 10, 0)));
    EXPECT_TRUE(fnPolicyAllowsAddress(subnet, ip(192, 168, 10, 255)));
    EXPECT_FALSE(fnPolicyAllowsAddress(subnet, ip(192, 168, 11, 1)));
    EXPECT_TRUE(fnPolicyAllowsAddress(subnet, ip(10, 0, 0, 7)));
    EXPECT_FALSE(fnPolicyAllowsAddress(subnet, ip(10, 0, 0, 8)));
    EXPECT_FALSE(subnet.limitReception) << "none lifts the cap of all ports";
    EXPECT_EQ(subnet.idleCloseMs, 30000u) << "settings the port leaves out come from all ports";

    const PolicySettings single = fnPolicyForPort(*p.policy, 6000);
    // "none" is stored as 0, the same value as a setting never given, but here it has to win over
    // the 30000 of all ports.
    EXPECT_EQ(single.idleCloseMs, 0u);
    EXPECT_EQ(single.maxConnectionsPerPeer, 1u);

    const PolicySettings open = fnPolicyForPort(*p.policy, 7000);
    EXPECT_TRUE(fnPolicyAllowsAddress(open, ip(8, 8, 8, 8)));
    EXPECT_TRUE(open.limitReception);
    EXPECT_EQ(open.maxReceptionBytes, 0u);
    EXPECT_FALSE(fnReceptionOverLimit(open, 0, 0, 0)) << "an empty reception fits a cap of 0";
    EXPECT_TRUE(fnReceptionOverLimit(open, 0, 1, 0));

    // Each scope lists only what its own lines set: port 5000 shows no idle time although 30000
    // applies to it. A single address is printed as a /32 network, and "none" is kept apart from a
    // cap of 0 bytes.
    EXPECT_EQ(describe(*p.policy), "all ports:\n"
                                   "  allow 127.0.0.1/32\n"
                                   "  largest reception: 1000 bytes\n"
                                   "  idle close after: 30000 ms\n"
                                   "  connections per peer address: 4\n"
                                   "port 5000:\n"
                                   "  allow 192.168.10.0/24\n"
                                   "  allow 10.0.0.7/32\n"
                                   "  largest reception: none\n"
                                   "port 6000:\n"
                                   "  idle close after: none\n"
                                   "  connections per peer address: 1\n"
                                   "port 7000:\n"
                                   "  allow any address\n"
                                   "  largest reception: 0 bytes\n");
}

TEST(ListenPolicy, MalformedLinesAreReportedWithTheirNumberAndIgnored)
{
    struct Case {
        const char *line;
        // Only a part of the expected report, so the wording around it can change without breaking
        // the case.
        const char *reportHas;
    };
    // 4294967296 is 2^32, one more than 32 bits can hold. Zero is refused for the settings whose
    // range starts at 1, though max-reception-bytes takes it. Setting names are case-sensitive,
    // and control bytes are shown as question marks in the report.
    const Case cases[] = {
        {"alow 127.0.0.1", "unknown setting \"alow\""},
        {"70000 max-reception-bytes 5", "\"70000\" is not a port"},
        {"0 max-reception-bytes 5", "\"0\" is not a port"},
        {"5000", "a port without a setting"},
        {"max-reception-bytes", "takes one value, not 0"},
        {"max-reception-bytes 1 2", "takes one value, not 2"},
        {"max-reception-bytes 10k", "\"10k\" is not a number"},
        {"max-reception-bytes -1", "\"-1\" is not a number"},
        {"max-reception-bytes 4294967296", "is not a number from 0"},
        {"idle-close-ms 0", "is not a number from 1"},
        {"max-connections-per-peer 0", "is not a number from 1"},
        {"MAX-RECEPTION-BYTES 5", "unknown setting"},
        {"max-reception-bytes \x01\x02", "\"??\""},
        {"min-reception-rate 0", "is not a number from 1"},
        {"min-reception-rate 1k", "\"1k\" is not a number"},
        {"max-connections 0", "is not a number from 1"},
        {"unframed yes", "\"yes\" is not refuse or deliver"},
        {"unframed", "takes one value, not 0"},
        {"unframed refuse deliver", "takes one value, not 2"},
    };
    for (const Case &c : cases) {
        // The bad line is always the third: a valid line and a blank one come before it, so the
        // blank line has to be counted, and a valid line follows to show that parsing goes on.
        const Parsed p = parse(std::string("max-reception-bytes 77\n\n") + c.line + "\nidle-close-ms 500\n");
        // The checks below index the first report, so the test has to stop here if there is none.
        ASSERT_EQ(p.reports.size(), 1u) << c.line;
        EXPECT_EQ(p.reports[0].first, 3) << c.line;
        // Searching backwards from position 0 can only match at the very start, so this checks the
        // prefix of the report.
        EXPECT_EQ(p.reports[0].second.rfind("line 3: ", 0), 0u) << p.reports[0].second;
        EXPECT_NE(p.reports[0].second.find(c.reportHas), std::string::npos) << p.reports[0].second;
        EXPECT_NE(p.reports[0].second.find("ignored"), std::string::npos) << p.reports[0].second;
        const PolicySettings s = fnPolicyForPort(*p.policy, 5000);
        EXPECT_EQ(s.maxReceptionBytes, 77u) << c.line << ": the rest applies";
        EXPECT_EQ(s.idleCloseMs, 500u) << c.line;
        EXPECT_EQ(p.policy->malformedLines, 1u);
    }
}

TEST(ListenPolicy, AnAllowLineThatCannotBeReadDeniesNothingAndSaysSo)
{
    struct Case {
        const char *file;
        // The port whose list becomes void; 0 stands for the list of all ports.
        uint16_t port;
        int line;
        const char *reportHas;
    };
    // The valid allow line comes before the bad one in the first case and after it in the second
    // and third. The list is void either way, and only one report is made.
    const Case cases[] = {
        {"allow 127.0.0.1\nallow 10.0.0.300\n", 0, 2, "the allow list for all ports is void: EVERY ADDRESS"},
        {"allow 10.0.0/8\nallow 127.0.0.1\n", 0, 1, "\"10.0.0/8\" is not an IPv4 address"},
        {"5000 allow 127.0.0.1/33\n5000 allow 127.0.0.1\n", 5000, 1, "allow list of port 5000 is void"},
        {"5000 allow 127.0.0.1 10.0.0.1\n", 5000, 1, "allow takes one address or network, not 2"},
        {"5000 allow\n", 5000, 1, "not 0"},
        {"allow 0x7f.0.0.1\n", 0, 1, "is not an IPv4 address"},
        {"allow 127.0.0.01.\n", 0, 1, "is not an IPv4 address"},
    };
    for (const Case &c : cases) {
        const Parsed p = parse(c.file);
        ASSERT_EQ(p.reports.size(), 1u) << c.file;
        EXPECT_EQ(p.reports[0].first, c.line) << c.file;
        EXPECT_NE(p.reports[0].second.find(c.reportHas), std::string::npos) << p.reports[0].second;
        EXPECT_NE(p.reports[0].second.find("EVERY ADDRESS may connect"), std::string::npos) << p.reports[0].second;
        // The list of all ports is looked up through port 4000, which no case gives a line of its
        // own.
        const PolicySettings s = fnPolicyForPort(*p.policy, c.port == 0 ? 4000 : c.port);
        // This address is in none of the networks listed above, so it can only pass because the
        // list is void.
        EXPECT_TRUE(fnPolicyAllowsAddress(s, ip(203, 0, 113, 9))) << c.file << ": nobody is shut out";
        EXPECT_NE(describe(*p.policy).find("the allow list is void"), std::string::npos);
    }
    // A void list of one port leaves the list of all ports, and of other ports, in force.
    const Parsed p = parse("allow 127.0.0.1\n5000 allow nonsense\n6000 allow 10.0.0.0/8\n");
    EXPECT_TRUE(fnPolicyAllowsAddress(fnPolicyForPort(*p.policy, 5000), ip(203, 0, 113, 9)));
    EXPECT_FALSE(fnPolicyAllowsAddress(fnPolicyForPort(*p.policy, 4000), ip(203, 0, 113, 9)));
    EXPECT_FALSE(fnPolicyAllowsAddress(fnPolicyForPort(*p.policy, 6000), ip(127, 0, 0, 1)));
}

TEST(ListenPolicy, NetworksAndAddresses)
{
    struct Case {
        const char *text;
        bool ok;
        uint32_t base;
        uint8_t prefix;
    };
    const Case cases[] = {
        {"127.0.0.1", true, 0x7F000001u, 32},
        {"192.168.10.77/24", true, 0xC0A80A00u, 24}, // host bits cleared
        {"0.0.0.0/0", true, 0, 0},
        {"255.255.255.255/32", true, 0xFFFFFFFFu, 32},
        {"10.1.2.3/1", true, 0, 1},
        {"256.0.0.1", false, 0, 0},
        {"1.2.3", false, 0, 0},
        {"1.2.3.4.5", false, 0, 0},
        {"1.2.3.4/", false, 0, 0},
        {"1.2.3.4/-1", false, 0, 0},
        {"1.2.3.4/ 8", false, 0, 0},
        {"0001.2.3.4", false, 0, 0},
        {"", false, 0, 0},
        {"localhost", false, 0, 0},
    };
    for (const Case &c : cases) {
        PolicyNetwork n{};
        // For refused texts only the return value is checked; what is left in the network is not
        // part of the expectation.
        ASSERT_EQ(fnParseIPv4Network(c.text, n), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(n.base, c.base) << c.text;
            EXPECT_EQ(n.prefix, c.prefix) << c.text;
        }
    }
    PolicyNetwork all{};
    // Prefix 0 is the edge case of the mask: shifting a 32-bit value by 32 is undefined in C++, so
    // it cannot simply be computed as 32 minus the prefix.
    ASSERT_TRUE(fnParseIPv4Network("0.0.0.0/0", all));
    EXPECT_TRUE(fnNetworkContains(all, 0xFFFFFFFFu));
    // Exactly enough for the longest address, 15 characters and the terminating NUL.
    char text[16];
    fnFormatIPv4(0xFFFFFFFFu, text);
    EXPECT_STREQ(text, "255.255.255.255");
    fnFormatIPv4(ip(127, 0, 0, 2), text);
    EXPECT_STREQ(text, "127.0.0.2");
}

TEST(ListenPolicy, Decisions)
{
    const Parsed p = parse("allow 127.0.0.0/8\nmax-connections-per-peer 2\nmax-reception-bytes 100\n");
    const PolicySettings s = fnPolicyForPort(*p.policy, 1);
    // The count is that of connections the peer already has, without the new one. With a limit of
    // 2, counts 0 and 1 are accepted and 2 is refused.
    EXPECT_EQ(fnDecideAccept(s, ip(127, 0, 0, 2), 0), AcceptDecision::Accept);
    EXPECT_EQ(fnDecideAccept(s, ip(127, 0, 0, 2), 1), AcceptDecision::Accept);
    EXPECT_EQ(fnDecideAccept(s, ip(127, 0, 0, 2), 2), AcceptDecision::PeerLimitReached);
    EXPECT_EQ(fnDecideAccept(s, ip(128, 0, 0, 1), 0), AcceptDecision::AddressNotAllowed);

    // The arguments are the bytes received so far, the bytes just read and the length announced by
    // the header. The first two are added, 99 + 1 = 100, and the cap itself still fits.
    EXPECT_FALSE(fnReceptionOverLimit(s, 99, 1, 0)) << "exactly the limit fits";
    EXPECT_TRUE(fnReceptionOverLimit(s, 99, 2, 0));
    EXPECT_TRUE(fnReceptionOverLimit(s, 0, 0, 101)) << "a header that announces more ends at once";
    EXPECT_FALSE(fnReceptionOverLimit(s, 0, 0, 100));
    EXPECT_TRUE(fnReceptionOverLimit(s, 0xFFFFFFFFu, 0xFFFFFFFFu, 0)) << "no wrap-around of the sum";

    EXPECT_FALSE(fnIdleTimeReached(0, 0, 0xFFFFFFFFu)) << "0: never";
    // The arguments are the limit, the tick count of the last activity and the current one. Here
    // 499 ms have passed, and the next line reaches the limit exactly.
    EXPECT_FALSE(fnIdleTimeReached(500, 1000, 1499));
    EXPECT_TRUE(fnIdleTimeReached(500, 1000, 1500));
    // Unsigned subtraction gives the time across the wrap: 0x200 - 0xFFFFFF00 is 0x300, or 768 ms,
    // which is over 500. In the next line it is 0x110, or 272 ms.
    EXPECT_TRUE(fnIdleTimeReached(500, 0xFFFFFF00u, 0x00000200u)) << "across the wrap of the tick count";
    EXPECT_FALSE(fnIdleTimeReached(500, 0xFFFFFF00u, 0x00000010u));

    const PeerSlot slots[] = {
        {true, 5000, ip(127, 0, 0, 2)}, {true, 5000, ip(127, 0, 0, 2)}, {false, 5000, ip(127, 0, 0, 2)},
        {true, 6000, ip(127, 0, 0, 2)}, {true, 5000, ip(127, 0, 0, 1)},
    };
    EXPECT_EQ(fnCountPeerConnections(slots, 5, 5000, ip(127, 0, 0, 2)), 2u);
    EXPECT_EQ(fnCountPeerConnections(slots, 5, 6000, ip(127, 0, 0, 2)), 1u);
    EXPECT_EQ(fnCountPeerConnections(slots, 5, 5000, ip(127, 0, 0, 3)), 0u);
}

TEST(ListenPolicy, LimitsOfTheFile)
{
    // A line longer than 1023 characters, a NUL byte, more ports and networks than the tables hold.
    std::string text = "max-reception-bytes 5\n" + std::string(1100, 'x') + "\n";
    text += std::string("idle-close-ms 9") + '\0' + "\n";
    // Runs one port past the table, so the last line, for port 65, is the one that finds no room.
    for (unsigned port = 1; port <= kPolicyPorts + 1; ++port)
        text += std::to_string(port) + " idle-close-ms 10\n";
    // Counting from 0 up to and including the limit gives one allow line more than the table
    // holds.
    for (unsigned i = 0; i <= kPolicyNetworks; ++i)
        text += "allow 10.0.0." + std::to_string(i) + "\n";
    const Parsed p = parse(text);
    // One report for each limit, in file order. The test stops here on another count because all
    // four are indexed below.
    ASSERT_EQ(p.reports.size(), 4u);
    EXPECT_NE(p.reports[0].second.find("line 2: the line is longer than 1023"), std::string::npos);
    EXPECT_EQ(p.reports[1].first, 3) << "a NUL byte: " << p.reports[1].second;
    EXPECT_NE(p.reports[2].second.find("more than 64 ports"), std::string::npos) << p.reports[2].second;
    EXPECT_NE(p.reports[3].second.find("more than 64 allow lines"), std::string::npos) << p.reports[3].second;
    EXPECT_TRUE(fnPolicyAllowsAddress(fnPolicyForPort(*p.policy, 9999), ip(1, 2, 3, 4)))
        << "the list that overflowed is void";
    // Only the allow list is lost in the overflow; the other settings for all ports stay in force.
    EXPECT_EQ(fnPolicyForPort(*p.policy, 9999).maxReceptionBytes, 5u);
    EXPECT_EQ(fnPolicyForPort(*p.policy, 64).idleCloseMs, 10u);
    // The value also shows that the line with the NUL byte was dropped, since its idle time would
    // otherwise apply to every port without one.
    EXPECT_EQ(fnPolicyForPort(*p.policy, 65).idleCloseMs, 0u) << "the 65th port's line was ignored";
}

TEST(ListenPolicy, SettingsAgainstSlowAndJunkPeersTakeScopesLikeTheOthers)
{
    const Parsed p = parse("min-reception-rate 1000\nunframed refuse\nmax-connections 50\n"
                           "5000 min-reception-rate none\n5000 unframed deliver\n5000 max-connections 3\n"
                           "6000 min-reception-rate 20\n");
    EXPECT_TRUE(p.reports.empty());
    struct Case {
        uint16_t port;
        uint32_t rate;
        bool refuse;
        uint32_t connections;
    };
    // Port 5000 overrides all three settings, with "none" read back as a rate of 0. Port 6000 sets
    // only the rate and takes the other two from all ports.
    const Case cases[] = {{4000, 1000, true, 50}, {5000, 0, false, 3}, {6000, 20, true, 50}};
    for (const Case &c : cases) {
        const PolicySettings s = fnPolicyForPort(*p.policy, c.port);
        EXPECT_EQ(s.minReceptionRate, c.rate) << c.port;
        EXPECT_EQ(s.refuseUnframed, c.refuse) << c.port;
        EXPECT_EQ(s.maxConnections, c.connections) << c.port;
    }
    // The order of the description is fixed and does not follow the file, where the rate comes
    // first and the connection cap last.
    EXPECT_EQ(describe(*p.policy), "all ports:\n"
                                   "  connections of the port: 50\n"
                                   "  lowest reception rate: 1000 bytes/s\n"
                                   "  frames whose header does not scan: refused\n"
                                   "port 5000:\n"
                                   "  connections of the port: 3\n"
                                   "  lowest reception rate: none\n"
                                   "  frames whose header does not scan: delivered\n"
                                   "port 6000:\n"
                                   "  lowest reception rate: 20 bytes/s\n");
    const PolicySettings none = fnPolicyForPort(*parse("").policy, 1);
    EXPECT_EQ(none.minReceptionRate, 0u);
    EXPECT_FALSE(none.refuseUnframed) << "without a setting a frame is delivered as it always was";
    EXPECT_EQ(none.maxConnections, 0u);
}

TEST(ListenPolicy, ThePortCapCountsEveryAddressAfterThePeerCap)
{
    // The parsed policy is a temporary that is gone after this statement, so the checks below work
    // on the settings alone. The same holds for the second policy in this test.
    const PolicySettings s = fnPolicyForPort(*parse("max-connections 3\nmax-connections-per-peer 2\n").policy, 1);
    EXPECT_EQ(fnDecideAccept(s, ip(127, 0, 0, 2), 0, 2), AcceptDecision::Accept);
    // The last argument counts the connections of the port from every address. A peer with none of
    // its own is still refused once the port has 3.
    EXPECT_EQ(fnDecideAccept(s, ip(127, 0, 0, 2), 0, 3), AcceptDecision::PortLimitReached);
    // Both limits are reached here, and the peer limit is the one reported.
    EXPECT_EQ(fnDecideAccept(s, ip(127, 0, 0, 2), 2, 3), AcceptDecision::PeerLimitReached);
    const PolicySettings open = fnPolicyForPort(*parse("").policy, 1);
    EXPECT_EQ(fnDecideAccept(open, ip(127, 0, 0, 2), 1000, 1000), AcceptDecision::Accept);
}

TEST(ListenPolicy, TheRateCountsWholeSecondsAfterTheGraceTime)
{
    struct Case {
        uint32_t rate;
        uint32_t elapsedMs;
        uint64_t bytes;
        bool slow;
    };
    // The bytes owed are the rate times the whole seconds elapsed, counted from the start and not
    // from the end of the grace time: 2999 ms at 1000 bytes/s owe 2000. In the last two cases
    // 0xFFFFFFFF ms are 4294967 whole seconds, and the product needs 64 bits.
    const Case cases[] = {
        {0, 100000, 0, false},          // no lowest rate
        {1000, 1999, 0, false},         // within the grace time nothing counts
        {1000, 2000, 1999, true},       // after it: two seconds' worth
        {1000, 2000, 2000, false},      // exactly the rate is kept
        {1000, 2999, 2000, false},      // a whole second late bytes are not yet owed
        {1000, 3000, 2999, true},
        {1, 2000, 1, true},             // one byte in two seconds is a drip at any rate
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFull * 4294967ull, false}, // no overflow of the product
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFull * 4294967ull - 1, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(fnReceptionTooSlow(c.rate, c.elapsedMs, c.bytes), c.slow)
            << c.rate << " bytes/s, " << c.bytes << " bytes in " << c.elapsedMs << " ms";
}

} // namespace
