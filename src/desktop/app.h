#pragma once

namespace drelva {

// Process entry: "mcp-bridge" runs the stdio bridge, anything else the desktop application.
int entry(int argc, char** argv);

}  // namespace drelva
