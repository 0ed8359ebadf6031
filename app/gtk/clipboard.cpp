// The GTK clipboard port. Everything GTK is touched on the main loop's thread only; what crosses to the
// runtime is an answer box per call (a mutex, the value and a wake-up) and one atomic counter. A task that
// gave up leaves its box to the main thread, which fills it for nobody.
#include "app/gtk/clipboard.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "app/gtk/main_thread.hpp"
#include "runtime/semaphore.hpp"

namespace dovra::app::gtk {
namespace {

using remote_host::Bytes;
using remote_host::ClipboardEntry;

template <class T>
struct Answer {
  std::mutex mutex;
  std::optional<T> value;
  runtime::Wakeup ready;

  void give(T given) {
    {
      std::lock_guard lock(mutex);
      value = std::move(given);
    }
    ready.notify();
  }
};

template <class T>
using AnswerBox = std::shared_ptr<Answer<T>>;

// The answer, or none when the limit passed first.
template <class T>
runtime::Task<std::optional<T>> await_answer(AnswerBox<T> answer, runtime::Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto expired = timer.async_wait(asio::use_awaitable);
  auto answered = answer->ready.wait();
  auto either = std::move(expired) || std::move(answered);
  co_await std::move(either);
  std::lock_guard lock(answer->mutex);
  co_return std::move(answer->value);
}

// Handed through GTK's callbacks as their user data; the callback takes it back.
template <class T>
gpointer boxed(AnswerBox<T> answer) {
  return new AnswerBox<T>(std::move(answer));
}
template <class T>
AnswerBox<T> unboxed(gpointer data) {
  std::unique_ptr<AnswerBox<T>> box(static_cast<AnswerBox<T>*>(data));
  return std::move(*box);
}

constexpr std::uint64_t kWrittenHereBit = std::uint64_t{1} << 32;
constexpr const char* kStateKey = "dovra-clipboard-state";

// The port's state on the main thread. It lives as long as the program: GTK's clipboard, whose signal
// reaches it, does too.
struct MainState {
  GtkClipboard* clipboard = nullptr;
  // This port's writes own the clipboard through this object, so that an owner change can tell them
  // from every other program's, and from other parts of this program.
  GObject* owner = nullptr;
  std::vector<ClipboardEntry> entries;  // what this port offers while it owns the clipboard
  std::vector<AnswerBox<bool>> writes_to_count;
  // The owner-change count in the low 32 bits and "written here" above them; read from any thread.
  std::atomic<std::uint64_t> sequence{0};
};

void on_owner_change(GtkClipboard* clipboard, GdkEvent*, gpointer data) {
  auto* state = static_cast<MainState*>(data);
  const bool ours = gtk_clipboard_get_owner(clipboard) == state->owner;
  const auto number = static_cast<std::uint32_t>(state->sequence.load() + 1);
  state->sequence.store(number | (ours ? kWrittenHereBit : 0));
  if (!ours) return;
  for (auto& write : std::exchange(state->writes_to_count, {})) write->give(true);
}

void on_get(GtkClipboard*, GtkSelectionData* data, guint index, gpointer owner) {
  const auto* state = static_cast<const MainState*>(g_object_get_data(G_OBJECT(owner), kStateKey));
  if (state == nullptr || index >= state->entries.size()) return;
  const Bytes& bytes = state->entries[index].bytes;
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, bytes.data(), static_cast<gint>(bytes.size()));
}

// Another owner took the clipboard: what this port offered is not needed any more.
void on_clear(GtkClipboard*, gpointer owner) {
  auto* state = static_cast<MainState*>(g_object_get_data(G_OBJECT(owner), kStateKey));
  if (state != nullptr) std::vector<ClipboardEntry>().swap(state->entries);
}

void on_targets(GtkClipboard*, GdkAtom* atoms, gint count, gpointer data) {
  std::vector<std::string> names;
  for (gint i = 0; atoms != nullptr && i < count; ++i) {
    gchar* name = gdk_atom_name(atoms[i]);
    names.emplace_back(name);
    g_free(name);
  }
  unboxed<std::vector<std::string>>(data)->give(std::move(names));
}

void on_contents(GtkClipboard*, GtkSelectionData* data, gpointer box) {
  const gint length = data != nullptr ? gtk_selection_data_get_length(data) : -1;
  std::optional<Bytes> bytes;
  if (length >= 0) {
    const guchar* start = gtk_selection_data_get_data(data);
    bytes.emplace(start, start + length);
  }
  unboxed<std::optional<Bytes>>(box)->give(std::move(bytes));
}

void set_entries(MainState& state, std::vector<ClipboardEntry> entries, AnswerBox<bool> counted) {
  state.entries = std::move(entries);
  std::vector<GtkTargetEntry> targets;
  for (std::size_t i = 0; i < state.entries.size(); ++i)
    targets.push_back({const_cast<gchar*>(state.entries[i].format.c_str()), 0, static_cast<guint>(i)});
  const bool owned = gtk_clipboard_set_with_owner(state.clipboard, targets.data(), static_cast<guint>(targets.size()),
                                                  on_get, on_clear, state.owner);
  // Without owner-change notices from the display there is nothing to wait for.
  if (owned && gdk_display_supports_selection_notification(gdk_display_get_default())) {
    state.writes_to_count.push_back(std::move(counted));
  } else {
    counted->give(owned);
  }
}

class GtkClipboardPort final : public remote_host::Clipboard {
 public:
  explicit GtkClipboardPort(MainState* state) : state_(state) {}

  remote_host::ClipboardSequence sequence() override {
    const std::uint64_t packed = state_->sequence.load();
    return {static_cast<std::uint32_t>(packed), (packed & kWrittenHereBit) != 0};
  }

  runtime::Task<std::vector<std::string>> formats() override {
    auto answer = std::make_shared<Answer<std::vector<std::string>>>();
    post_to_main([state = state_, box = boxed(answer)] { gtk_clipboard_request_targets(state->clipboard, on_targets, box); });
    auto names = co_await await_answer(std::move(answer), kClipboardReadLimit);
    co_return names.value_or(std::vector<std::string>{});
  }

  runtime::Task<std::optional<Bytes>> read_format(std::string format) override {
    auto answer = std::make_shared<Answer<std::optional<Bytes>>>();
    post_to_main([state = state_, format = std::move(format), box = boxed(answer)] {
      gtk_clipboard_request_contents(state->clipboard, gdk_atom_intern(format.c_str(), FALSE), on_contents, box);
    });
    auto bytes = co_await await_answer(std::move(answer), kClipboardReadLimit);
    if (!bytes) co_return std::nullopt;
    co_return std::move(*bytes);
  }

  runtime::Task<void> set_data(std::vector<ClipboardEntry> entries) override {
    auto answer = std::make_shared<Answer<bool>>();
    post_to_main([state = state_, entries = std::move(entries), answer]() mutable {
      set_entries(*state, std::move(entries), std::move(answer));
    });
    co_await await_answer(std::move(answer), kClipboardWriteLimit);
  }

 private:
  MainState* state_;
};

}  // namespace

std::shared_ptr<remote_host::Clipboard> gtk_clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  auto* state = new MainState;
  state->clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  state->owner = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  g_object_set_data(state->owner, kStateKey, state);
  g_signal_connect(state->clipboard, "owner-change", G_CALLBACK(on_owner_change), state);
  return std::make_shared<GtkClipboardPort>(state);
}

}  // namespace dovra::app::gtk
