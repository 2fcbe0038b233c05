// What both platforms' fault guards share: the description of a contained fault.

#include "Proc/Codecs/NvidiaManager/FaultGuard.h"

#include "Foundation/CallStack.h"

namespace Zentho::Proc {

std::string DescribeFault(const FaultReport& report) {
    std::string text = ModuleAndOffset(report.address);
    if (text.empty())
        text = "unknown module";
    text += ", " + report.kind;
    const std::string frames = FormatCallStack(report.frames);
    if (!frames.empty())
        text += "; " + frames;
    return text;
}

}  // namespace Zentho::Proc
