// What the store has to tell reaches the window once: each notice is handed out by one take,
// the same finding posted twice is told once, and the answer says whether the check still runs.
#include "application/store_notices.hpp"

#include <gtest/gtest.h>

#include "domain/contracts/json_text.hpp"

namespace vellumry::application {
namespace {

using domain::contracts::ErrorCategory;
using domain::contracts::StructuredError;

StructuredError notice(std::string_view code, std::string_view kept) {
  StructuredError error(code, "storage", ErrorCategory::Storage, "message", false);
  error.with_detail("kept_file", kept);
  return error;
}

TEST(StoreNotices, EachNoticeIsTakenOnceAndTheSameFindingToldOnce) {
  StoreNotices notices;
  EXPECT_FALSE(notices.take().checking);
  notices.set_checking(true);
  notices.post(notice("storage.index_database_damaged", "index.sqlite3.damaged-1"));
  notices.post(notice("storage.index_database_damaged", "index.sqlite3.damaged-1"));
  notices.post(notice("storage.state_database_damaged", "state.sqlite3.damaged-1"));
  StoreNoticesTaken taken = notices.take();
  EXPECT_TRUE(taken.checking);
  ASSERT_EQ(taken.notices.size(), 2u);
  EXPECT_EQ(taken.notices[0].code, "storage.index_database_damaged");
  EXPECT_EQ(taken.notices[1].code, "storage.state_database_damaged");
  EXPECT_TRUE(notices.take().notices.empty());

  // Told before, even once taken; a new finding (another kept file) is new.
  notices.post(notice("storage.index_database_damaged", "index.sqlite3.damaged-1"));
  notices.post(notice("storage.index_database_damaged", "index.sqlite3.damaged-2"));
  notices.set_checking(false);
  taken = notices.take();
  EXPECT_FALSE(taken.checking);
  ASSERT_EQ(taken.notices.size(), 1u);
  EXPECT_EQ(taken.notices[0].details.dump(), R"({"kept_file":"index.sqlite3.damaged-2"})");

  domain::contracts::JsonTextWriter writer;
  write_json(writer, taken);
  EXPECT_EQ(writer.text().substr(0, 31), R"({"checking":false,"notices":[{")");
}

}  // namespace
}  // namespace vellumry::application
