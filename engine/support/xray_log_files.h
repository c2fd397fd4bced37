#pragma once
// Xray writes its access and error logs to whatever files the configuration names, with
// the rights of whoever runs it: as the service, any path on the machine. The
// configuration is the user's text, so those two members are pinned before Xray runs.
#include <string>

namespace varnel {

// In every root "log" object: "access" becomes "none" (no access log: it would record
// every destination) and "error" becomes "" (Xray's standard output, which we read),
// unless already one of those. Member names match as Xray's decoder matches them,
// without regard to letter case. True when the text changed.
bool PinXrayLogFiles(std::string* text);

}  // namespace varnel
