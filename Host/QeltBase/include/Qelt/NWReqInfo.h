/// @file
/// Names of network requests, for tracing.
#pragma once

#include <Qelt/QeltBaseExport.h>

#include <memory>
#include <string>

namespace Qelt {

/// Identifies a network request for tracing: its name and the request (if any)
/// on whose behalf it runs. A request named "b" under a parent named "a" has the
/// path "a/b".
class QELTBASE_API NWReqInfo {
public:
    /// Names a request, under a parent request or none (null).
    NWReqInfo(std::shared_ptr<const NWReqInfo> parent, std::string name);

    /// The request's own name.
    const std::string& name() const { return m_name; }
    /// The request on whose behalf it runs; null for none.
    const std::shared_ptr<const NWReqInfo>& parent() const { return m_parent; }
    /// The names from the outermost parent down to this one, joined by "/".
    std::string path() const;

private:
    std::shared_ptr<const NWReqInfo> m_parent;
    std::string m_name;
};

} // namespace Qelt
