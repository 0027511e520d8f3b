#pragma once
// Used sign-in nonces in a PostgreSQL database, so that every replica sharing the database
// accepts a nonce once, whichever replica sees it: spending one is a single INSERT, and of two
// replicas racing on the same nonce exactly one inserts the row. Nonces themselves are issued
// without the database (SignedNonceStore); only used ones are recorded, until they would have
// expired.

#include <memory>

#include "auth/nonce.h"
#include "base/error.h"
#include "pg/pg.h"

namespace auth {

// Connects and creates the table when it is missing. Errors name the cause with the password
// masked. While the database cannot be reached, spend() is false (a sign-in is refused rather
// than let a nonce be used twice).
base::Result<std::shared_ptr<SpentNonces>> OpenDatabaseSpentNonces(const pg::ConnInfo& info);

}  // namespace auth
