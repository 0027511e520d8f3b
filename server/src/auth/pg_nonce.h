#pragma once
// Sign-in nonces in a PostgreSQL database, so that every replica sharing the database accepts a
// nonce any of them issued, and only once: using one up is a single DELETE, and of two replicas
// racing on the same nonce exactly one sees the row go.

#include <memory>

#include "auth/nonce.h"
#include "base/error.h"
#include "pg/pg.h"

namespace auth {

// Connects and creates the nonce table when it is missing. Errors name the cause with the
// password masked. While the database cannot be reached, issue() fails and consume() is false.
base::Result<std::shared_ptr<NonceStore>> OpenDatabaseNonceStore(const pg::ConnInfo& info);

}  // namespace auth
