// CUDA driver loading with the visible-device fallback, the CUDA facade and its error.

#include "Proc/Codecs/NvidiaManager/Cuda.h"
#include "Proc/Codecs/NvidiaManager/DriverTables.h"

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <boost/assert/source_location.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include "CoreUtils/Environment.h"
#include "Foundation/Exception.h"
#include "Proc/Codecs/NvidiaManager/CudaDriver.h"
#include "Proc/Codecs/NvidiaManager/LogRecord.h"

namespace Zentho::Proc {

ICuda::~ICuda() = default;

ProcException::ProcException() = default;
ProcException::ProcException(const ProcException& other) = default;
ProcException::~ProcException() = default;

// The description, so that a host catching std::exception learns why too.
const char* ProcException::what() const noexcept {
    const std::string* description =
        boost::get_error_info<boost::error_info<Zentho::TagDescription, std::string>>(*this);
    return description ? description->c_str() : "Zentho::Proc::ProcException";
}

namespace {

using DescriptionInfo = boost::error_info<Zentho::TagDescription, std::string>;
using CallStackInfo = boost::error_info<Zentho::TagCallStack, std::string>;

constexpr char kVisibleDevices[] = "CUDA_VISIBLE_DEVICES";

// Attaches where the exception was made, so that a catcher far away can tell.
template <typename E>
const E& AttachCallStack(const E& exception) {
    return exception << CallStackInfo(Zentho::GetCallStack());
}

// Forwards to the loaded driver; borrows the manager's table, which is never released.
class Cuda : public ICuda {
public:
    explicit Cuda(CudaFunctions* functions) : m_functions(functions) {
        if (m_functions == nullptr) {
            boost::throw_exception(
                AttachCallStack(ProcException() << DescriptionInfo("Cuda lb is not loaded yet")),
                // Column 0: unknown to the compilers we build with, and not kept by Boost.
                boost::source_location(__FILE__, __LINE__, "Cuda", 0));
        }
    }

    CUresult CtxPushCurrent(CUcontext context) override {
        return m_functions->cuCtxPushCurrent(context);
    }
    CUresult CtxPopCurrent(CUcontext* context) override {
        return m_functions->cuCtxPopCurrent(context);
    }
    CUresult Memcpy2D(const CUDA_MEMCPY2D* copy) override { return m_functions->cuMemcpy2D(copy); }
    CUresult GraphicsGLRegisterImage(CUgraphicsResource* resource, GLuint image, GLenum target,
                                     unsigned int flags) override {
        return m_functions->cuGraphicsGLRegisterImage(resource, image, target, flags);
    }
    CUresult GraphicsUnregisterResource(CUgraphicsResource resource) override {
        return m_functions->cuGraphicsUnregisterResource(resource);
    }
    CUresult GraphicsMapResources(unsigned int count, CUgraphicsResource* resources,
                                  CUstream stream) override {
        return m_functions->cuGraphicsMapResources(count, resources, stream);
    }
    CUresult GraphicsUnmapResources(unsigned int count, CUgraphicsResource* resources,
                                    CUstream stream) override {
        return m_functions->cuGraphicsUnmapResources(count, resources, stream);
    }
    CUresult GraphicsSubResourceGetMappedArray(CUarray* array, CUgraphicsResource resource,
                                               unsigned int arrayIndex,
                                               unsigned int mipLevel) override {
        return m_functions->cuGraphicsSubResourceGetMappedArray(array, resource, arrayIndex,
                                                                mipLevel);
    }
    CUresult GetErrorName(CUresult error, const char** name) override {
        return m_functions->cuGetErrorName(error, name);
    }
    CUresult GetErrorString(CUresult error, const char** text) override {
        return m_functions->cuGetErrorString(error, text);
    }

private:
    CudaFunctions* m_functions;
};

}  // namespace

std::unique_ptr<ICuda> MakeCudaFacade(CudaFunctions* functions) {
    return std::make_unique<Cuda>(functions);
}

bool LoadCudaDriver(CudaDriver& driver) {
    driver.loaded = false;
    driver.initialized = false;
    // Every pointer into the library belongs to the load it came from: the load below
    // closes the earlier one's library even when it fails to open its own.
    driver.driverGetVersion = nullptr;

    // Frees the table of an earlier attempt, library included, before loading anew.
    if (!LoadCudaFunctions(driver.cuda))
        return false;
    driver.loaded = true;

    const std::function<CUresult(int*)> driverGetVersion = driver.cuda->cuDriverGetVersion;
    if (!driverGetVersion) {
        NVM_LOG_ERROR << "Can't GetProcAddress "
                      << "cuDriverGetVersion"
                      << "\n";
        return false;
    }
    driver.driverGetVersion = [driverGetVersion](int* version) {
        return driverGetVersion(version) == CUDA_SUCCESS;
    };

    const CUresult result = driver.cuda->cuInit(0);
    driver.cuInitResult = static_cast<int>(result);
    if (result != CUDA_SUCCESS)
        return false;
    driver.initialized = true;
    return true;
}

std::vector<std::string> VisibleDevicesFallback() {
    std::vector<std::string> values;
    std::string list;
    for (int ordinal = 0; ordinal < 3; ++ordinal) {
        const std::string alone = std::to_string(ordinal);
        list += (list.empty() ? "" : ",") + alone;
        values.push_back(alone);
        if (ordinal != 0)
            values.push_back(list);
    }
    return values;
}

bool LoadCudaDriverWithFallback(CudaDriver& driver) {
    if (LoadCudaDriver(driver))
        return true;

    NVM_LOG_INFO << "Cannot load Cuda DLL. Trying to set another Cuda visible device.";
    // As the driver reads it: on Windows the process block, not this library's C runtime.
    const std::optional<std::string> current = Core::Utils::GetEnvVariable(kVisibleDevices);
    NVM_LOG_INFO << "CUDA_VISIBLE_DEVICES = " << (current ? *current : "empty");

    // A driver that fails with every GPU visible may work once it sees fewer of them. The
    // variable is left at the value that worked, since device ordinals depend on it.
    const auto SetVisibleDevicesAndLoad = [&driver](const std::string& value, bool& loaded) {
        NVM_LOG_INFO << "Set CUDA_VISIBLE_DEVICES=" << value;
        driver.visibleDevicesTried.push_back(value);
        if (Core::Utils::SetEnvVariable(kVisibleDevices, value)) {
            loaded = LoadCudaDriver(driver);
        } else {
            NVM_LOG_INFO << "Can't set CUDA_VISIBLE_DEVICES=" << value;
        }
    };
    bool loaded = false;
    for (const std::string& value : VisibleDevicesFallback()) {
        SetVisibleDevicesAndLoad(value, loaded);
        if (loaded)
            return true;
    }
    return false;
}

}  // namespace Zentho::Proc
