#pragma once

// The MongoDB server of the tests (mongo_backend.cpp says which one), for
// cases that need it past the store interfaces.

#include <memory>
#include <string>

#include "storage/mongo/mongo_connection.h"
#include "common/result.h"

namespace qc::testing {

// Why there is no server to test on, or empty when there is one.
std::string MongoTestServerUnavailable();

// A fresh database name, never used before on the server.
Result<std::string> FreshMongoTestDatabase();

// A pinged connection to `database` on the server, made the way start-up
// makes one.
Result<std::shared_ptr<MongoConnection>> ConnectMongoTestDatabase(const std::string& database);

// Drops the database; a failure is reported to the running test.
void DropMongoTestDatabase(const MongoConnection& connection, const std::string& database);

}  // namespace qc::testing
