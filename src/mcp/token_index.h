#pragma once
// Which other workspaces may know an MCP token, without opening every workspace's file for each
// unknown token: the token hashes of every workspace but the open one, kept in memory for the
// whole process and read again only for a workspace whose database files changed (size, time or
// inode of data.db and its -wal) or when workspaces.json changed. A token made or revoked here
// changes its workspace's files, so the next lookup reads that workspace again.
//
// The index only narrows the search: a hash it names is still checked in that workspace's own
// file (its user, its expiry), exactly as a lookup without the index would, so the answers are
// the same; an unknown token costs a few file checks, not a database per workspace.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace drelva::mcp {

// The workspaces of `data_dir` other than `open_id` whose mcp_tokens hold `hash`, in the
// registry's order (usually none or one).
std::vector<std::string> workspaces_holding_token(const std::filesystem::path& data_dir, const std::string& open_id,
                                                  const std::string& hash);

// How many workspace files the index has read since the process started (tests and benchmarks
// see with it that a lookup reads nothing that did not change).
std::uint64_t token_index_reads();

}  // namespace drelva::mcp
