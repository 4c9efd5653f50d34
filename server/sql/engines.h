// The engines behind srvsql::Database and what chooses between them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "server/sql/srvsql.h"

namespace srvsql::detail {

// What the operator is told beside the error number when a directory cannot be
// created or opened (libpq's words on a failed connection, say).
void set_open_detail(std::string text);

int sqlite_create(const std::filesystem::path& dir, const Limits& limits,
                  std::unique_ptr<Database>& out);
int sqlite_open(const std::filesystem::path& dir, const Limits& limits,
                std::unique_ptr<Database>& out);

#ifdef REDORI_WITH_POSTGRESQL
// create: the DSN as the operator gave it; the engine file it writes holds it
// without a password. open: the DSN from that file.
int pg_create(const std::filesystem::path& dir, const Limits& limits, const std::string& dsn,
              std::unique_ptr<Database>& out);
int pg_open(const std::filesystem::path& dir, const Limits& limits, const std::string& dsn,
            std::unique_ptr<Database>& out);
#endif

}  // namespace srvsql::detail
