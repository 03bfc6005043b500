// `tavro-ptp recording FILE`: a recording (--record) as text, for a person
// reading a bug report: each PTP transaction with its operation, parameters,
// data phase, response and time, the camera's events, and the gaps in which
// nothing was asked.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "tavro/usb_record.hpp"

namespace tavro::tool {

// The summary of `recording`, one line a transaction, event or gap.
std::string recording_summary(const usb::Recording& recording);

// Adds the subcommand, its FILE into `file`.
void add_recording_command(CLI::App& app, std::string& file);
// Prints the summary of the file; returns the exit status (2 for a file
// that cannot be read as a recording, with the reason on standard error).
int summarize_recording(const std::string& file);

}  // namespace tavro::tool
