#pragma once

#include <Qelt/QeltBaseExport.h>

#include <memory>
#include <string>

namespace Qelt {

// Identifies a network request for tracing: its name and the request (if any)
// on whose behalf it runs. A request named "b" under a parent named "a" has the
// path "a/b".
class QELTBASE_API NWReqInfo {
public:
    NWReqInfo(std::shared_ptr<const NWReqInfo> parent, std::string name);

    const std::string& name() const { return m_name; }
    const std::shared_ptr<const NWReqInfo>& parent() const { return m_parent; }
    std::string path() const;

private:
    std::shared_ptr<const NWReqInfo> m_parent;
    std::string m_name;
};

} // namespace Qelt
