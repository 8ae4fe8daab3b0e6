#pragma once
#include <memory>

namespace qm {

class App;
class Builder;
class Plugin;
struct Invocation;

// Fills the builder: plug-ins in registration order, setup hook, dispatcher.
void register_plugins(Builder& builder);
// The same with a clipboard monitor made earlier.
void register_plugins(Builder& builder, std::unique_ptr<Plugin> clipboard_manager);

// The program's own commands (today only "reload_tray_menu"); false for any
// other name.
bool dispatch_command(App& app, Invocation& inv);

// Large buffers (copied images, their PNG files on the way to a page) get
// pages of their own that go back to the system when freed: by default the
// allocator raises its threshold to the largest buffer freed so far and keeps
// later ones in its heap, which it rarely gives back.
void keep_large_buffers_out_of_the_heap();

// Builds the application and runs its event loop; returns the exit code.
int run(int argc, char** argv);

}  // namespace qm
