#pragma once
// What the step loop keeps of a run between steps, and its text-shortening rule.
//
// `cut` is the one shortening rule of the whole program: every place that keeps a
// long text to a head and a tail of it (error bodies, command output, the task)
// calls it, so its marker and counting are the same everywhere. Pure; any thread
// may call it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellumbrix_loop::state {

// The text whole when it has at most `head` + `tail` characters (Unicode scalar
// values); otherwise its first `head` characters, "\n[… N characters left out …]\n"
// and its last `tail` characters. `unseen` counts characters that followed the text
// but were not kept (a body read in part): they count as left out, and a text with
// any is always cut (`tail` is then ignored, as the text's end is not its end).
std::string cut(std::string_view text, std::size_t head, std::size_t tail, std::uint64_t unseen = 0);

// What `cut` gives when it keeps `front` and `back` of a text and leaves out
// `left_out` characters between them: for readers that stream a text too long to
// hold and keep only its two ends.
std::string cut_joined(std::string_view front, std::size_t left_out, std::string_view back);

}  // namespace pellumbrix_loop::state
