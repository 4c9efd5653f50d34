// The subcommands of redori-server that work on a data folder without serving it.
#pragma once

#include <string>
#include <vector>

#include "server/server.h"
#include "server/sql/srvsql.h"

namespace redori_server {

// Takes the data folder's lock for the rest of the process; false (with the reason on
// standard error) when another server holds it or it cannot be taken.
bool lock_data(const std::string& data);

// init: makes the folder's database with its users and runs the script; a failure
// takes back what it made. The exit code.
int init(const std::string& data, const std::vector<std::string>& users, const std::string& script,
         const srvsql::EngineChoice& engine, const Options& opt);

// The engine's own words on why a database could not be made or opened, as " (...)"
// to follow the error's text; empty when it gave none.
std::string open_detail();

// user add|drop|password NAME: one committed change to the users' table. The exit code.
int user_command(const std::string& data, const std::string& action, const std::string& name,
                 const Options& opt);

}  // namespace redori_server
