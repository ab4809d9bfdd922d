/*
 * Folds the trace, entry by entry, into a few flags, from which it tells how the last input ended
 * and what state the camera is in. An input entry starts a new verdict, and the debug, request and
 * note entries that follow it fill that verdict in. Add, Settled and the two readers take the same
 * mutex, so a reader on another thread gets flags that belong together. The time from which the
 * quiet period runs outlives the single input, because a tap is judged by what came before it.
 */
#include "tools/screen/live_window_story.h"

#include <string_view>

namespace sim::tool {
namespace {

// The program ignores a tap that follows its last turn, or its last ignored tap, by at most
// this long; it says nothing when it does, so the strip tells it from the times.
constexpr std::uint64_t kTapQuietTimeMs = 2000;

// True for a text that starts with "Do " and has "otate" anywhere in it; leaving out the first
// letter lets "Rotate" and "rotate" both match.
bool IsTurnLine(std::string_view text) {
    return text.rfind("Do ", 0) == 0 && text.find("otate") != std::string_view::npos;
}

std::string_view FirstWord(std::string_view text) {
    return text.substr(0, text.find(' '));
}

}  // namespace

void LiveStory::Add(const TraceEntry& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (e.kind) {
        case TraceKind::kInput: {
            // A tap the program ignored restarts its quiet time.
            if (is_tap_ && !turned_ && !reached_other_) {
                // This must come before the flags below are overwritten, for they still describe
                // the previous tap.
                quiet_from_ms_ = tap_ms_;
            }
            input_ = std::string(e.text.View());
            const std::string_view word = FirstWord(e.text.View());
            is_tap_ = word == "tap" || word == "double-tap";
            settled_ = false;
            turned_ = false;
            reached_other_ = false;
            tap_ms_ = e.t_ms;
            suspended_at_tap_ = suspended_;
            // With the quiet time running from 10000, a tap at 12000 is inside it and one at 12001
            // is not. Before the first turn there is nothing to measure from, hence any_turn_.
            quiet_at_tap_ = any_turn_ && e.t_ms - quiet_from_ms_ <= kTapQuietTimeMs;
            if (word == "suspend" || word == "power-off") {
                suspended_ = true;
            } else if (word == "resume") {
                suspended_ = false;
            }
            break;
        }
        case TraceKind::kDebug:
            if (is_tap_ && IsTurnLine(e.text.View())) {
                turned_ = true;
                any_turn_ = true;
                quiet_from_ms_ = e.t_ms;
            }
            break;
        case TraceKind::kEvent:
            if (e.text == "CameraPlugIn") {
                connected_ = true;
            } else if (e.text == "CameraPlugOut") {
                connected_ = false;
                picture_ = false;
            } else if (e.text == "CameraGetImage") {
                connected_ = true;
                picture_ = true;
            } else if (e.text == "CameraLossImage") {
                picture_ = false;
            }
            break;
        case TraceKind::kRequest:
            // The quiet time counts from the end of the turn: its last request.
            if (turned_) {
                quiet_from_ms_ = e.t_ms;
            }
            break;
        case TraceKind::kNote:
            if (is_tap_ && e.text.View().rfind("tap reached", 0) == 0) {
                reached_other_ = true;
            }
            break;
        default:
            break;
    }
}

void LiveStory::Settled() {
    std::lock_guard<std::mutex> lock(mutex_);
    settled_ = true;
}

std::string LiveStory::LastInput() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!is_tap_) {
        return input_;
    }
    // A turn is final, so it is told at once; the other verdicts rest on no turn having come and
    // must wait for Settled.
    if (!settled_ && !turned_) {
        return input_ + ": ...";
    }
    std::string verdict;
    if (turned_) {
        verdict = "accepted (the picture turned)";
    } else if (reached_other_) {
        verdict = "ignored (the window is not shown)";
    } else if (quiet_at_tap_) {
        verdict = "ignored (inside the two-second window)";
    } else {
        verdict = "ignored";
    }
    if (suspended_at_tap_) {
        verdict += ", while suspended";
    }
    return input_ + ": " + verdict;
}

std::string LiveStory::Camera() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return picture_ ? "picture present" : connected_ ? "connected, no picture" : "none";
}

}  // namespace sim::tool
