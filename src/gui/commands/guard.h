#pragma once
// The one guard of every handler Qt calls: nothing a command raises leaves a slot; it is shown to
// the user in the error dialog instead.

#include <exception>
#include <functional>

namespace vesk {

class Prompts;

// The error dialog: main text and guidance chosen by the error's category.
void show_error(Prompts& prompts, const std::exception_ptr& error);
// Shows the exception being handled; for a catch block that must let nothing out.
void show_failure(Prompts& prompts) noexcept;
// Runs `handler`; nothing it raises goes further: a failure is shown by show_error.
void run_guarded(Prompts& prompts, const std::function<void()>& handler) noexcept;
// `handler` wrapped so that nothing it raises leaves it: a failure is shown by show_error.
std::function<void()> guarded(Prompts& prompts, std::function<void()> handler);

} // namespace vesk
