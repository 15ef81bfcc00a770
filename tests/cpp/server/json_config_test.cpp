// Descriptions of JSON configurations found in executables: no PEM text left, one line per member.
#include <gtest/gtest.h>

#include "server/json_config.h"

namespace rz::server {
namespace {

TEST(ExeConfigDescriptions, NamesTheCertificatesInsteadOfTheirText) {
  EXPECT_EQ(GetExeConfigDescriptions(R"({"name": "x", "certificates": {"ca": "-----BEGIN CERTIFICATE-----"}})"),
            "name: x\r\ncertificates: \"ca\"\r\nserver_certificates: \r\n");
}

TEST(ExeConfigDescriptions, SectionsReadAsNameValueLines) {
  EXPECT_EQ(GetExeConfigDescriptions(R"({"global": {"a": 1, "b": {"c": "d"}}, "p": 2, "server_certificates": {"s": "PEM", "t": "PEM"}})"),
            "global: \r\n  a: 1,\r\n  b: {\r\n    c: \"d\"\r\n  }\r\n\r\n"
            "p: 2\r\nserver_certificates: \"s\",\"t\"\r\ncertificates: \r\n");
  EXPECT_EQ(GetExeConfigDescriptions("{bad"), "ERROR: Bad json");
}

}  // namespace
}  // namespace rz::server
