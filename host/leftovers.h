// Temporary files an append leaves when it is killed outright (SIGKILL, a power cut): the
// module builds the new file in "<TMPDIR>/pcxappend-XXXXXX/_temp_file_.dcx" and stages the
// finished copy as ".pcxappend-XXXXXX" beside the target; pcxtool lets it work in a private
// "<TMPDIR>/pcxtool-XXXXXX" folder. Ones of ours older than a day are removed before the next
// append in the same places.
#pragma once

#include <string>

namespace pcxtool {

inline constexpr long kStaleSeconds = 24 * 60 * 60;

// Removes such leftovers owned by this user and older than `age` seconds from the folder of
// `target` and from `temp_dir`. Returns how many were removed.
int remove_stale_append_files(const std::string& target, const std::string& temp_dir,
                              long age = kStaleSeconds);

// Empty when `dir` can hold temporary files; else why not ("does not exist", ...).
std::string temp_dir_problem(const std::string& dir);

// True when the file system holding `dir` has less than `bytes` free for this user.
bool short_of_space(const std::string& dir, uint64_t bytes);

// The folder part of a path ("." when it has none).
std::string folder_of(const std::string& path);

}  // namespace pcxtool
