#pragma once

// What a test does at the named points of the core library (FaultPoint::reach): this program defines the hook those
// points call.

#include <functional>
#include <string_view>

namespace Talvex::Test
{

/// Runs `action` at every named point the core reaches, on the thread that reaches it, while it lives. What the
/// action throws goes out of the point into the code that reached it.
class AtFaultPoints
{
public:
    using Action = std::function<void(std::string_view name, std::string_view subject)>;
    explicit AtFaultPoints(Action action);
    ~AtFaultPoints();
    AtFaultPoints(const AtFaultPoints &) = delete;
    AtFaultPoints &operator=(const AtFaultPoints &) = delete;
};

} // namespace Talvex::Test
