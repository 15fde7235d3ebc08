// The password database, where the layer finds a user's home and name.
#pragma once

#include <sys/types.h>

#include <string>

namespace winpipe::detail {

// The home directory of uid's entry, an absolute path; empty when uid has
// none. Read once for each user the process runs as.
std::string homeDirectory(uid_t uid);

// The name of uid's entry; empty when uid has none.
std::string userName(uid_t uid);

}  // namespace winpipe::detail
