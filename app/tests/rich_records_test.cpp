/*
 * Pins the exact JSON text of the records handed to the page: staged attachments, transfer
 * progress and outbox rows. Each test builds a record, compares its text including member order
 * and nulls, and passes samples to expect_stable.
 */
#include <gtest/gtest.h>

#include "app/rich/records.hpp"
#include "support.hpp"

using app_test::expect_stable;
using app_test::json;
namespace rich = app::rich;

TEST(StagedAttachment, AllKeys) {
  // The size is 2^64 - 1, the largest unsigned 64-bit value, and must come out digit for digit; a
  // detour through a double would round it.
  rich::StagedAttachment a{"0123456789abcdef0123456789abcdef", "report.pdf", "application/pdf",
                           18446744073709551615u};
  EXPECT_EQ(json(a),
            R"({"token":"0123456789abcdef0123456789abcdef","name":"report.pdf","mime":"application/pdf",)"
            R"("size":18446744073709551615})");
  EXPECT_EQ(json(rich::StagedAttachment{}), R"({"token":"","name":"","mime":"","size":0})");
  expect_stable(a);
}

TEST(TransferProgress, UploadAndDownload) {
  EXPECT_EQ(json(rich::TransferProgress{"send-7", rich::TransferDir::up, 65536, 200000}),
            R"({"tag":"send-7","dir":"up","done":65536,"total":200000})");
  // download_tag puts "dl-" before the id. A total of 0 is written as 0, not left out.
  rich::TransferProgress down{rich::download_tag("00ff00ff00ff00ff"), rich::TransferDir::down, 0, 0};
  EXPECT_EQ(json(down), R"({"tag":"dl-00ff00ff00ff00ff","dir":"down","done":0,"total":0})");
  expect_stable(down);
}

TEST(OutboxView, TextOnlyAndAttachment) {
  // The three empty braces are name, mime and size, which become null.
  rich::OutboxView text{"o1", "c1",      1700000000, 3,   "network: timed out", "hi", {}, {},
                        {},   "network", false,      true};
  EXPECT_EQ(json(text), R"({"id":"o1","conversation":"c1","created":1700000000,"tries":3,)"
                        R"("error":"network: timed out","text":"hi","name":null,"mime":null,"size":null,)"
                        R"("code":"network","failed":false,"sending":true})");
  // The tries value is 2^32 - 1. Empty error and code stay "", while the absent text becomes null.
  rich::OutboxView file{"o2",    "c1",        5,    4294967295u, "",   std::nullopt,
                        "a.png", "image/png", 1024, "",          true, false};
  EXPECT_EQ(json(file),
            R"({"id":"o2","conversation":"c1","created":5,"tries":4294967295,"error":"","text":null,)"
            R"("name":"a.png","mime":"image/png","size":1024,"code":"","failed":true,"sending":false})");
  expect_stable(text);
  expect_stable(file);
}
