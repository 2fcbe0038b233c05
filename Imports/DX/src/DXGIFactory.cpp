// Display adapters from sysfs. (Placeholder: no adapters until the sysfs scan lands.)

#include "DX/DXGIFactory.h"

namespace Zentho::DX {

boost::intrusive_ptr<DXGIFactory> DXGIFactory::Create() {
    return boost::intrusive_ptr<DXGIFactory>(new DXGIFactory());
}

std::vector<std::shared_ptr<const AdapterDescription>> DXGIFactory::EnumerateAdapterDescriptions(
    bool) const {
    return {};
}

}  // namespace Zentho::DX
