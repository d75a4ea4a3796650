// Mending a damaged state database, once the copy of it as it was is kept beside it (see
// keep_damaged_state_copy). A damaged index of the state (its pages, or entries that point at
// other rows) is rebuilt from its table; a damaged table is carried, every row that can still be
// read, into a new state database, which replaces the damaged one's pages in one transaction.
// Left damaged, the state fails every read that crosses the damage, and an index that points
// elsewhere lists favourites twice or not at all without any error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "infrastructure/sqlite/database/handle.hpp"
#include "infrastructure/sqlite/database/recovery.hpp"

namespace vellumry::infrastructure::sqlite {

enum class StateMend {
  Reindexed,  // the indexes were rebuilt from their tables, and the state is sound
  Rebuilt,    // the readable rows were carried into a new state database, which is sound
  Failed,     // nothing was changed, or what was changed left the state as damaged as before
};

struct StateMendOutcome {
  StateMend mend = StateMend::Failed;
  std::vector<StateLoss> lost;  // of a rebuild, the tables it could not carry whole
};

// Mends the state database attached as main on `connection`, which holds no transaction and no
// statement under way on it. A row is readable when its table gives it, by a scan or by the row
// id an index names, or when the table's indexes together hold each of its columns. A schema
// record that does not parse is made this version's again for the reading. The state is checked
// again (PRAGMA integrity_check) after each way; Failed leaves it to be used as it is.
StateMendOutcome mend_state_database(SqliteConnection& connection);

}  // namespace vellumry::infrastructure::sqlite
