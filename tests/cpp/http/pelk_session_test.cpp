// The login session: its secret store, user switches and diagnostics.
#include <gtest/gtest.h>

#include <thread>

#include "http/pelk_session.h"

namespace rz::http {
namespace {

// A failed lookup empties the output: value starts as "x" and reads "" afterwards, and the empty
// key misses too.
TEST(PelkServerSession, SecretStore) {
  PelkServerSession session;
  SecretText value("x");
  EXPECT_FALSE(session.GetPassword("absent", value));
  EXPECT_EQ(value.str(), "");
  EXPECT_FALSE(session.GetPassword("", value));
  session.SetPassword("k", "first");
  session.SetPassword("k", "second");
  // Keys are case-sensitive: "k" is overwritten with "second" while "K" becomes a second entry,
  // which is why PasswordsCount is 2.
  session.SetPassword("K", "second");
  EXPECT_TRUE(session.GetPassword("k", value));
  EXPECT_EQ(value.str(), "second");
  // Equal secrets under different keys are stored as different bytes, and the stored bytes never
  // contain the plain secret.
  EXPECT_NE(session.StoredBytesForTest("k"), session.StoredBytesForTest("K"));
  EXPECT_EQ(session.StoredBytesForTest("k").find("second"), std::string::npos);
  EXPECT_NE(session.ToJson().ToJson().find("\"PasswordsCount\":2"), std::string::npos);
  session.RemovePassword("k");
  EXPECT_FALSE(session.HasPassword("k"));
  EXPECT_TRUE(session.HasPassword("K"));
}

TEST(PelkServerSession, UserSwitchClearsEverything) {
  PelkServerSession session;
  session.SetSessionUser("alice");
  session.SetPassword("alice@h", "pw");
  session.WithCookies([](PelkCookieManager& cookies) { cookies.ApplySetCookies("http://h/", "Set-Cookie: s=1"); });
  // Setting the same user again keeps the secrets; only a change of user, here to the empty name,
  // empties passwords and cookies alike.
  session.SetSessionUser("alice");
  EXPECT_TRUE(session.HasPassword("alice@h"));
  session.SetSessionUser("");
  EXPECT_FALSE(session.HasPassword("alice@h"));
  EXPECT_EQ(session.ToJson().ToJson(), R"({"SessionUser":"","CookieManager":{},"PasswordsCount":0})");
}

TEST(PelkServerSession, ConcurrentUseIsSerialised) {
  PelkServerSession session;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&session, t] {
      for (int i = 0; i < 500; ++i) {
        std::string key = "k" + std::to_string(i % 7);
        SecretText value;
        session.SetPassword(key, "v");
        session.GetPassword(key, value);
        session.WithCookies([&](PelkCookieManager& cookies) {
          cookies.ApplySetCookies("http://h/", "Set-Cookie: c" + std::to_string(i % 5) + "=1");
          cookies.GetCookieHeader("http://h/");
        });
        // Thread 0 clears the whole session every 50 rounds while the other threads keep setting,
        // reading and removing.
        if (t == 0 && i % 50 == 0) session.Clear();
        session.RemovePassword(key);
      }
    });
  for (std::thread& thread : threads) thread.join();
  // Only a finished run and a bounded state are checked: at most seven keys and the five cookie
  // names c0 to c4 can be left.
  EXPECT_LE(session.ToJson().ToJson().size(), 1000u);
}

}  // namespace
}  // namespace rz::http
