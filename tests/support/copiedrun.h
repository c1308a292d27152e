// Copied runs: for tests of what a program reads beside itself (timeout.conf,
// read once per process). The running test program copies itself into a fresh
// temporary directory, optionally writes a timeout.conf there, and runs the
// copy with only the tests registered by RegisterCopiedTest. Those tests exist
// only in the copy, so the original program and test discovery never see them,
// and no file is ever written beside the shared test programs.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace ovra::testing {

// Registers `body` as test Copied.<name>, but only inside a copied run; call
// from a namespace-scope initialiser. Returns true when it registered.
bool RegisterCopiedTest(const std::string& name, std::function<void()> body);

// True inside a copied run.
bool InCopiedRun();

// Runs test Copied.<name> in a copy of this program, with `timeoutConf` as the
// content of a timeout.conf beside it (none when empty). The copy's output is
// passed through; it is stopped after 120 s. True when that test ran and passed.
bool RunCopied(const std::string& name, const std::optional<std::string>& timeoutConf);

}  // namespace ovra::testing
