#pragma once

// What the media pipelines of this process post, counted as they post it: before any window's thread reads it.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <gst/gst.h>

namespace Talvex::Test
{

/// Counts the ends of stream and the errors that the media pipelines of this process post on their buses, on
/// whichever thread posts them, from the making of the counter on; errors also for the pipelines made since alone
/// (a player made since has a pipeline of its own), all of them and those that the application's file source raised
/// (a read of the file that failed, as against a stream broken off further down the pipeline). GStreamer's hooks
/// stay registered for good, so the counts are process-wide and the counter keeps where they stood. A thread held
/// in `holdUntil` thus sees a pipeline fail or end while the window's thread, held, has read nothing of it.
class PipelineMessages
{
public:
    PipelineMessages()
    {
        registerHooks();
        const std::lock_guard locked(lock());
        m_endsBefore = s_ends;
        m_errorsBefore = s_errors;
        m_pipelinesBefore = s_pipelines;
    }

    int endsOfStream() const { return s_ends - m_endsBefore; }
    int errors() const { return s_errors - m_errorsBefore; }
    /// Errors posted by pipelines made since this counter.
    int errorsOfNewPipelines() const
    {
        const std::lock_guard locked(lock());
        int count = 0;
        for (const auto &[pipeline, made] : madeAt())
            if (made.serial > m_pipelinesBefore)
                count += made.errors;
        return count;
    }
    /// Errors that the application's file source ("talvexfilesrc") raised in pipelines made since this counter.
    int fileSourceErrorsOfNewPipelines() const
    {
        const std::lock_guard locked(lock());
        int count = 0;
        for (const auto &[pipeline, made] : madeAt())
            if (made.serial > m_pipelinesBefore)
                count += made.fileSourceErrors;
        return count;
    }
    /// What the last error raised by the file source said (the element and the system's error); empty before one.
    static std::string lastFileSourceError()
    {
        const std::lock_guard locked(lock());
        return lastFileSourceErrorText();
    }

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
    struct Made {
        int serial = 0;
        int errors = 0;
        int fileSourceErrors = 0;
    };
    static std::mutex &lock()
    {
        static std::mutex made;
        return made;
    }
    static std::string &lastFileSourceErrorText()
    {
        static std::string text;
        return text;
    }
    // Each pipeline by its address (one made later at the same address takes its place) with its serial number.
    static std::map<const void *, Made> &madeAt()
    {
        static std::map<const void *, Made> made;
        return made;
    }

// GObject's type and cast macros are C.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
    static void registerHooks()
    {
        static const bool registered = [] {
            gst_init(nullptr, nullptr);
            const GType type = g_type_register_static_simple(GST_TYPE_TRACER, "TalvexTestMessageTracer",
                sizeof(GstTracerClass), nullptr, sizeof(GstTracer), nullptr, GTypeFlags(0));
            auto *tracer = static_cast<GstTracer *>(g_object_new(type, nullptr));
            gst_tracing_register_hook(tracer, "element-new", G_CALLBACK(&PipelineMessages::made));
            gst_tracing_register_hook(tracer, "element-post-message-pre", G_CALLBACK(&PipelineMessages::posted));
            return true;
        }();
        (void)registered;
    }
    static void made(GObject *, GstClockTime, GstElement *element)
    {
        if (!GST_IS_PIPELINE(element))
            return;
        const std::lock_guard locked(lock());
        madeAt()[element] = Made { ++s_pipelines, 0 };
    }
    // A message goes up from the element that made it through each bin around it; the pipeline's own post is the
    // one that reaches its bus.
    static void posted(GObject *, GstClockTime, GstElement *element, GstMessage *message)
    {
        if (!GST_IS_PIPELINE(element))
            return;
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
            ++s_ends;
        } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            const std::lock_guard locked(lock());
            ++s_errors;
            const auto found = madeAt().find(element);
            if (found != madeAt().end())
                ++found->second.errors;
            if (raisedByFileSource(message)) {
                if (found != madeAt().end())
                    ++found->second.fileSourceErrors;
                GError *error = nullptr;
                gchar *debug = nullptr;
                gst_message_parse_error(message, &error, &debug);
                lastFileSourceErrorText() = debug ? debug : error->message;
                g_clear_error(&error);
                g_free(debug);
            }
        }
    }
    // The element that made the message is one of the application's file sources: made by the factory that source
    // registers itself under.
    static bool raisedByFileSource(GstMessage *message)
    {
        GstObject *origin = GST_MESSAGE_SRC(message);
        if (!origin || !GST_IS_ELEMENT(origin))
            return false;
        GstElementFactory *factory = gst_element_get_factory(GST_ELEMENT(origin));
        return factory && std::string_view(GST_OBJECT_NAME(factory)) == "talvexfilesrc";
    }
#pragma GCC diagnostic pop

    static inline std::atomic<int> s_ends = 0;
    static inline std::atomic<int> s_errors = 0;
    static inline int s_pipelines = 0;
    int m_endsBefore = 0;
    int m_errorsBefore = 0;
    int m_pipelinesBefore = 0;
};

} // namespace Talvex::Test
