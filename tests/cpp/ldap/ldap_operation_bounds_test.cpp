// The bounds of one operation against a scripted connection whose server never stops: entries,
// references, range rounds, reconnections, subtree levels and entries after the end of paging.
#include <gtest/gtest.h>
#include <malloc.h>

#include <regex>

#include "common/sanitizer_build.h"
#include "ldap/ber/ber_reader.h"
#include "ldap/ldap_operations.h"
#include "ldap/protocol/ldap_responses.h"
#include "ldap/scripted_exchange.h"

namespace rz::ldap {
namespace {

// Builds `count` entry answers named cn=e<from> onward, each with a one-value cn attribute, so
// successive calls can give distinct names.
std::vector<Answer> Entries(int from, int count) {
  std::vector<Answer> answers;
  for (int i = from; i < from + count; ++i)
    answers.push_back({0x64, EntryPayload("cn=e" + std::to_string(i), Attribute("cn", {"e"}))});
  return answers;
}

// The bound on held memory counts what the entries really take: measured by the allocator over
// entries of several shapes, the count is never below it (and not far above).
TEST(LdapOperationBounds, HeldBytesAreAtLeastWhatTheHeapHolds) {
#if defined(RZ_ADDRESS_SANITIZER)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
#endif
  // The shapes vary where per-entry cost sits: many values, many attribute names, large values,
  // and values with no bytes.
  const struct {
    const char* name;
    std::string dnTail;
    std::vector<std::string> names;
    std::vector<std::string> values;
  } shapes[] = {
      {"short values", ",dc=x", {"cn"}, {"a", "b", "c"}},
      {"many short attributes", ",ou=people,dc=example,dc=com", {"cn", "sn", "mail", "uid", "description", "l"}, {"v"}},
      {"long values", ",dc=x", {"description"}, {std::string(100, 'v'), std::string(1000, 'w')}},
      {"empty values", ",dc=x", {"member"}, {"", "", "", "", "", "", "", ""}},
  };
  for (const auto& shape : shapes) {
    std::string attributes;
    for (const std::string& name : shape.names) attributes += Attribute(name, shape.values);
    std::vector<std::string> payloads;
    for (int i = 0; i < 5000; ++i) payloads.push_back(EntryPayload("cn=e" + std::to_string(i) + shape.dnTail, attributes));
    LdapResultList warm;  // the attribute names go into the process's pool once
    ASSERT_TRUE(DecodeSearchEntry(payloads[0], warm));
    LdapResultList list;
    int64_t counted = 0;
    // Payloads are built before the first reading, so only what decoding allocates lands between
    // the two readings.
    const size_t before = mallinfo2().uordblks;
    for (const std::string& payload : payloads) {
      ASSERT_TRUE(DecodeSearchEntry(payload, list));
      // Each entry's estimate is taken right after it is appended, while it is the last item.
      counted += HeldBytes(list.Item(list.Count() - 1));
    }
    const auto held = static_cast<int64_t>(mallinfo2().uordblks - before);
    EXPECT_GE(counted, held) << shape.name;
    EXPECT_LE(counted, held * 2) << shape.name;
  }
}

// `text` is matched only as a prefix of the result string, so the case whose message goes on with
// a measured time still compares.
struct BoundCase {
  const char* name;
  std::function<void(LdapOperationLimits&)> limit;
  // Answers of a server that would go on for ever; `number` counts the requests.
  std::function<std::vector<Answer>(std::string_view request, std::string_view controls, int number)> respond;
  std::function<bool(LdapOperations&)> run;
  const char* text;
  int drops;  // the connection goes when the answer was still coming
};

TEST(LdapOperationBounds, EachOperationStopsAtItsBound) {
  const auto search = [](LdapOperations& client) { return client.Search("dc=x", false, "", {}); };
  // Every request gets one entry and a page end carrying a new cookie, so paging would never stop
  // on its own.
  const auto endlessPages = [](std::string_view, std::string_view, int number) {
    std::vector<Answer> page = Entries(number, 1);
    page.push_back({0x65, PagedControl("c" + std::to_string(number))});
    return page;
  };
  const BoundCase cases[] = {
      {"held bytes", [](LdapOperationLimits& limits) { limits.maxHeldBytes = 100000; },
       [](std::string_view, std::string_view, int) { return Entries(0, 100000); }, search,
       "Search: the entries take more than 100000 bytes", 1},
      {"references", [](LdapOperationLimits& limits) { limits.maxReferences = 10; },
       [](std::string_view, std::string_view, int) {
         // A hundred answers of a thousand URIs each: the client must stop early in the first
         // answer, since at most 11 referrals may be kept.
         std::string uris;
         for (int i = 0; i < 1000; ++i) uris += OctetString("ldap://h" + std::to_string(i) + "/");
         return std::vector<Answer>(100, Answer{0x73, uris});
       },
       search, "Search: more than 10 search references", 1},
      {"duration", [](LdapOperationLimits& limits) { limits.maxDuration = std::chrono::milliseconds(0); },
       [](std::string_view, std::string_view, int) { return Entries(0, 10); }, search,
       "Search: no complete answer after ", 1},
      {"pages", [](LdapOperationLimits& limits) { limits.maxRequests = 20; }, endlessPages,
       [](LdapOperations& client) {
         return client.PagedSearch("dc=x", false, "", {}, 100, [](LdapResultList&) { return true; });
       },
       "Search: the operation needed more than 20 requests", 0},
      {"range rounds", [](LdapOperationLimits& limits) { limits.maxRequests = 20; },
       [](std::string_view request, std::string_view, int) {
         std::smatch match;
         const std::string text(request);
         // The range start is read from the request; the first request has none and starts at 0.
         // Each answer ends its range at from+1, never at "*", so the rounds do not end on their
         // own.
         const int from = std::regex_search(text, match, std::regex("member;range=(\\d+)-")) ? std::stoi(match[1]) : 0;
         const std::string range = "member;range=" + std::to_string(from) + "-" + std::to_string(from + 1);
         return std::vector<Answer>{{0x64, EntryPayload("CN=G", Attribute("member", {}) +
                                                                   Attribute(range, Numbered("m", from, from + 2)))},
                                    {0x65, ""}};
       },
       [](LdapOperations& client) {
         // The rounds run between SearchRangeBegin and SearchRangeEnd inside one OperationScope,
         // and success requires both the attribute and no OperationFailed.
         LdapOperations::OperationScope operation(client);
         client.SearchRangeBegin();
         const auto member = client.SearchObjectAttribute("CN=G", "", "member", LdapSearchScope::BaseObject);
         client.SearchRangeEnd();
         return member && !client.OperationFailed();
       },
       "Search: the operation needed more than 20 requests", 0},
      {"reconnections", [](LdapOperationLimits&) {}, endlessPages,
       [](LdapOperations& client) {
         return client.PagedSearch("dc=x", false, "", {}, 100, [](LdapResultList&) { return true; });
       },
       "Search: the connection was lost more than 2 times during the operation", 0},
      {"subtree levels", [](LdapOperationLimits& limits) { limits.maxDeleteDepth = 5; },
       [](std::string_view request, std::string_view, int) -> std::vector<Answer> {
         BerReader reader(request);
         // A delete request, first byte 0x4A, gets result code 66. Any other request is a search
         // whose base gets one child cn=c, so each level reveals another below it.
         if (request[0] == 0x4A) return {{0x6B, "", 66}};
         BerReader search(*reader.Read(0x63));
         const std::string base(*search.Read(ber::kOctetString));
         return {{0x64, EntryPayload("cn=c," + base, "")}, {0x65, ""}};
       },
       [](LdapOperations& client) { return client.Delete("cn=top", true); },
       "Delete: the tree below cn=c,cn=c,cn=c,cn=c,cn=c,cn=top is deeper than 5 levels", 0},
  };
  // Each case gets a fresh server and client, so all counters start from zero.
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedExchange server;
    int number = 0;
    const bool reconnecting = std::string_view(c.name) == "reconnections";
    server.respond = [&](std::string_view request, std::string_view controls) {
      if (reconnecting) ++server.reconnections;  // as if the server had dropped each connection
      return c.respond(request, controls, number++);
    };
    LdapSearchOptions options;
    LdapOperations client(server, options);
    c.limit(client.Limits());
    // Every operation must fail with its own message. Whatever the case, the checks after it cap
    // requests at 25 and referrals at 11, and require the paging cookie to be cleared.
    EXPECT_FALSE(c.run(client));
    EXPECT_EQ(server.ResultString().substr(0, std::string_view(c.text).size()), c.text);
    // The connection is dropped only where a single answer streams past the bound; the paging,
    // range, reconnection and depth cases stop between complete answers.
    EXPECT_EQ(server.drops, c.drops);
    EXPECT_LE(number, 25);
    EXPECT_LE(server.Referals().size(), 11u);
    EXPECT_EQ(options.cookie, "");
  }
}

TEST(LdapOperationBounds, EntriesSentAfterTheEndOfPagingAreNotReadForEver) {
  ScriptedExchange server;
  server.respond = [](std::string_view, std::string_view controls) {
    // The page size 0 request is answered with 100000 entries; every other request gets a full
    // page and a cookie.
    if (PagedRequest(controls).first == 0) return Entries(0, 100000);  // asked for none
    std::vector<Answer> page = Entries(0, 100);
    page.push_back({0x65, PagedControl("more")});
    return page;
  };
  LdapSearchOptions options;
  LdapOperations client(server, options);
  int pages = 0;
  // The callback returns false on its first call (++pages gives 1, not below 1), so paging stops
  // after one page. The client must then cut off the flood by dropping the connection and still
  // succeed.
  EXPECT_TRUE(client.PagedSearch("dc=x", false, "", {}, 100, [&](LdapResultList&) { return ++pages < 1; }));
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(server.drops, 1);
  EXPECT_EQ(server.ResultCode(), 0);  // the outcome is the first page's
}

TEST(LdapOperationBounds, ACookieKeptOverTheWholeSearchIsFollowedWhilePagesBringNewEntries) {
  ScriptedExchange server;  // as Samba does: the cookie names the search, not the page
  int pages = 0;
  server.respond = [&](std::string_view, std::string_view) {
    std::vector<Answer> answers = Entries(pages * 10, 10);
    // The entries use pages before ++pages runs. The first answer holds e0..e9 with cookie "ctx",
    // and the fifth holds e40..e49 with an empty cookie, so 50 distinct entries arrive under one
    // repeated cookie.
    answers.push_back({0x65, PagedControl(++pages < 5 ? "ctx" : "")});
    return answers;
  };
  LdapSearchOptions options;
  LdapOperations client(server, options);
  int entries = 0;
  EXPECT_TRUE(client.PagedSearch("dc=x", false, "", {}, 100, [&](LdapResultList& page) {
    entries += page.Count();
    return true;
  }));
  EXPECT_EQ(entries, 50);
}

}  // namespace
}  // namespace rz::ldap
