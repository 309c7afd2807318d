/*
 * Names a request by its ancestors: path() recurses up to the root, giving for example
 * "sync/upload/part".
 */
#include <Qelt/NWReqInfo.h>

#include <utility>

namespace Qelt {

NWReqInfo::NWReqInfo(std::shared_ptr<const NWReqInfo> parent, std::string name)
    : m_parent(std::move(parent)), m_name(std::move(name)) {}

std::string NWReqInfo::path() const {
    if (!m_parent) {
        return m_name;
    }
    return m_parent->path() + "/" + m_name;
}

} // namespace Qelt
