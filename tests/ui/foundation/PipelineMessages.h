#pragma once

// What the media pipelines of this process post, counted as they post it: before any window's thread reads it.

#include <atomic>
#include <chrono>
#include <thread>

#include <gst/gst.h>

namespace Talvex::Test
{

/// Counts the ends of stream and the errors that the media pipelines of this process post on their buses, on
/// whichever thread posts them, from the making of the counter on (GStreamer's hooks stay registered for good, so
/// the counts are process-wide and the counter keeps where they stood). A thread held in `holdUntil` thus sees a
/// pipeline fail or end while the window's thread, held, has read nothing of it.
class PipelineMessages
{
public:
    PipelineMessages()
    {
        registerHook();
        m_endsBefore = s_ends;
        m_errorsBefore = s_errors;
    }

    int endsOfStream() const { return s_ends - m_endsBefore; }
    int errors() const { return s_errors - m_errorsBefore; }

    /// Holds the calling thread, whatever it is (the window's thread too: nothing of the window runs meanwhile),
    /// until `done` holds or `limit` has passed; whether `done` held.
    template <typename Done> static bool holdUntil(Done done, std::chrono::milliseconds limit)
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
// GObject's type and cast macros are C.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
    static void registerHook()
    {
        static const bool registered = [] {
            gst_init(nullptr, nullptr);
            const GType type = g_type_register_static_simple(GST_TYPE_TRACER, "TalvexTestMessageTracer",
                sizeof(GstTracerClass), nullptr, sizeof(GstTracer), nullptr, GTypeFlags(0));
            auto *tracer = static_cast<GstTracer *>(g_object_new(type, nullptr));
            gst_tracing_register_hook(tracer, "element-post-message-pre", G_CALLBACK(&PipelineMessages::hook));
            return true;
        }();
        (void)registered;
    }
    // A message goes up from the element that made it through each bin around it; the pipeline's own post is the
    // one that reaches its bus.
    static void hook(GObject *, GstClockTime, GstElement *element, GstMessage *message)
    {
        if (!GST_IS_PIPELINE(element))
            return;
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS)
            ++s_ends;
        else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
            ++s_errors;
    }
#pragma GCC diagnostic pop

    static inline std::atomic<int> s_ends = 0;
    static inline std::atomic<int> s_errors = 0;
    int m_endsBefore = 0;
    int m_errorsBefore = 0;
};

} // namespace Talvex::Test
