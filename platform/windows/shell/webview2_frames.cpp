// Frames and navigation of a WebView2 view: web messages, the navigation
// events of the top document and of child frames, and the frames' table.
#include "platform/windows/shell/webview2_frames.hpp"

#include <objbase.h>

#include <cwchar>
#include <string>

namespace lumo::platform::windows::webview2 {

// Turns the runtime's message, navigation and frame events into calls on the shell's ViewEvents,
// with a FrameId to say whose document an event belongs to. The top document is watched under
// kTopFrame; a child frame goes through adopt_frame, which gives it an id, a table entry and
// handlers of its own, and which runs again for nested frames. Both kinds share the
// watch_navigations template. The handlers hold the alive flag and the events by shared pointer
// but the table weakly, so an event that comes late finds the flag false or the table gone and is
// dropped.
void report_message(const std::atomic<bool>& alive, const ViewEvents& events, FrameId frame,
                    ICoreWebView2WebMessageReceivedEventArgs* args) {
  if (!alive || !events.web_message || !args) return;
  LPWSTR source = nullptr, json = nullptr;
  if (FAILED(args->get_Source(&source)) || !source) return;
  std::string from = take_co_string(source);
  // The source must be readable before the message is fetched: a message whose sender cannot be
  // named is dropped, not passed on with an empty address.
  if (FAILED(args->get_WebMessageAsJson(&json)) || !json) return;
  // Its length first: a UTF-8 text is never shorter than its UTF-16 units,
  // so a message over the limit here is over it as well; it is not converted.
  if (std::wcslen(json) > events.max_message_bytes) {
    ::CoTaskMemFree(json);
    // With a limit of 1000, a text of 1001 UTF-16 units ends here; one of exactly 1000 goes on,
    // even where its UTF-8 form is longer. The string is freed by hand because this path does not
    // reach take_co_string.
    return;
  }
  events.web_message(frame, from, take_co_string(json));
}

namespace {

// The navigation events of the top view and of a child frame: the same
// arguments, told through handler interfaces of their own.
struct TopNavigations {
  using Sender = ICoreWebView2;
  using Starting = ICoreWebView2NavigationStartingEventHandler;
  using Loading = ICoreWebView2ContentLoadingEventHandler;
  using Completed = ICoreWebView2NavigationCompletedEventHandler;
  // The id must be that of the handler type aliased above it. make_handler gets the two
  // separately, so a mismatched pair would still compile.
  static const IID& starting() { return IID_ICoreWebView2NavigationStartingEventHandler; }
  static const IID& loading() { return IID_ICoreWebView2ContentLoadingEventHandler; }
  static const IID& completed() { return IID_ICoreWebView2NavigationCompletedEventHandler; }
};
// Sender is the base ICoreWebView2Frame although the events are registered on ICoreWebView2Frame2,
// because the handler interfaces are declared with the base type.
struct FrameNavigations {
  using Sender = ICoreWebView2Frame;
  using Starting = ICoreWebView2FrameNavigationStartingEventHandler;
  using Loading = ICoreWebView2FrameContentLoadingEventHandler;
  using Completed = ICoreWebView2FrameNavigationCompletedEventHandler;
  static const IID& starting() { return IID_ICoreWebView2FrameNavigationStartingEventHandler; }
  static const IID& loading() { return IID_ICoreWebView2FrameContentLoadingEventHandler; }
  static const IID& completed() { return IID_ICoreWebView2FrameNavigationCompletedEventHandler; }
};

// A template because the three argument types each have get_NavigationId but no common base that
// declares it. Null arguments or a failed call leave the id at 0, and the event is still reported.
template <class Args>
HRESULT report_navigation(const std::atomic<bool>& alive, const std::function<void(FrameId, NavigationId)>& to,
                          FrameId frame, Args* args) {
  if (!alive || !to) return S_OK;
  UINT64 navigation = 0;
  if (args) args->get_NavigationId(&navigation);
  to(frame, navigation);
  return S_OK;
}

// Start, commit and end of each navigation of `frame`.
template <class Kind, class Target>
void watch_navigations(Target* target, Registrations& handlers, FrameId frame,
                       const std::shared_ptr<std::atomic<bool>>& alive, const std::shared_ptr<ViewEvents>& events) {
  using Sender = typename Kind::Sender;
  handlers.add(target, &Target::add_NavigationStarting, &Target::remove_NavigationStarting,
               make_handler<typename Kind::Starting, Sender*, ICoreWebView2NavigationStartingEventArgs*>(
                   Kind::starting(), [alive, events, frame](Sender*, ICoreWebView2NavigationStartingEventArgs* args) {
                     // Without a navigation_allowed callback nothing is asked and the navigation
                     // goes ahead.
                     if (*alive && args && events->navigation_allowed) {
                       LPWSTR uri = nullptr;
                       // An unreadable address is passed as an empty string, so the callback still
                       // gets to decide.
                       const std::string address = SUCCEEDED(args->get_Uri(&uri)) ? take_co_string(uri) : std::string();
                       BOOL user = FALSE;
                       if (FAILED(args->get_IsUserInitiated(&user))) user = FALSE;
                       // A refused navigation is cancelled and returns early, so
                       // navigation_starting is not called for it.
                       if (!events->navigation_allowed({frame, address, user != FALSE, {}, {}})) {
                         args->put_Cancel(TRUE);
                         return S_OK;
                       }
                     }
                     return report_navigation(*alive, events->navigation_starting, frame, args);
                   }));
  handlers.add(target, &Target::add_ContentLoading, &Target::remove_ContentLoading,
               make_handler<typename Kind::Loading, Sender*, ICoreWebView2ContentLoadingEventArgs*>(
                   Kind::loading(), [alive, events, frame](Sender*, ICoreWebView2ContentLoadingEventArgs* args) {
                     // ContentLoading serves as the commit. It carries the same navigation id as
                     // the start, which lets the shell match the two.
                     return report_navigation(*alive, events->document_committed, frame, args);
                   }));
  handlers.add(target, &Target::add_NavigationCompleted, &Target::remove_NavigationCompleted,
               make_handler<typename Kind::Completed, Sender*, ICoreWebView2NavigationCompletedEventArgs*>(
                   Kind::completed(), [alive, events, frame](Sender*, ICoreWebView2NavigationCompletedEventArgs* args) {
                     // The runtime raises this for failed navigations too, and the outcome is not
                     // read here: it means ended, not loaded.
                     return report_navigation(*alive, events->navigation_completed, frame, args);
                   }));
}

// Takes a child frame into the table and reports its documents and messages
// under a new id. Its own children come the same way where the runtime tells
// of them (ICoreWebView2Frame7); an older runtime leaves them untracked.
void adopt_frame(ICoreWebView2Frame* frame, const std::shared_ptr<std::atomic<bool>>& alive,
                 const std::shared_ptr<ViewEvents>& events, const std::weak_ptr<FrameTable>& weak) {
  // Locked for the whole call, so the table outlives the frame_created callback below.
  const auto table = weak.lock();
  if (!*alive || !table || !frame) return;
  ComPtr<ICoreWebView2Frame2> frame2;
  if (FAILED(frame->QueryInterface(IID_ICoreWebView2Frame2, reinterpret_cast<void**>(frame2.GetAddressOf()))))
    return;  // without its own messages and navigations a frame gets no channel
  // Ids count up and are not reused within a table: with frames 1 and 2 known and 1 destroyed, the
  // next is 3.
  const FrameId id = table->next++;
  auto handlers = std::make_shared<Registrations>();
  table->frames[id] = {frame2, handlers};
  // Told before any handler is registered, so the shell knows the id before an event arrives under
  // it.
  if (events->frame_created) events->frame_created(id);
  watch_navigations<FrameNavigations>(frame2.Get(), *handlers, id, alive, events);
  handlers->add(frame2.Get(), &ICoreWebView2Frame2::add_WebMessageReceived,
                &ICoreWebView2Frame2::remove_WebMessageReceived,
                make_handler<ICoreWebView2FrameWebMessageReceivedEventHandler, ICoreWebView2Frame*,
                             ICoreWebView2WebMessageReceivedEventArgs*>(
                    IID_ICoreWebView2FrameWebMessageReceivedEventHandler,
                    [alive, events, id](ICoreWebView2Frame*, ICoreWebView2WebMessageReceivedEventArgs* message) {
                      report_message(*alive, *events, id, message);
                      return S_OK;
                    }));
  // A destroyed frame lets go of its handlers, this one included.
  handlers->add(
      frame, &ICoreWebView2Frame::add_Destroyed, &ICoreWebView2Frame::remove_Destroyed,
      make_handler<ICoreWebView2FrameDestroyedEventHandler, ICoreWebView2Frame*, IUnknown*>(
          IID_ICoreWebView2FrameDestroyedEventHandler, [alive, events, weak, id](ICoreWebView2Frame*, IUnknown*) {
            if (const auto table = weak.lock()) {
              const auto it = table->frames.find(id);
              if (it != table->frames.end()) {
                // Keeps the registrations alive past the erase, which drops the table's own hold
                // on them, so that remove_all still has an object to work on.
                const auto gone = it->second.handlers;
                table->frames.erase(it);
                gone->remove_all();
              }
            }
            // Reported after the entry is gone, and also where the entry was already missing.
            if (*alive && events->frame_destroyed) events->frame_destroyed(id);
            return S_OK;
          }));
  ComPtr<ICoreWebView2Frame7> frame7;
  if (SUCCEEDED(frame->QueryInterface(IID_ICoreWebView2Frame7, reinterpret_cast<void**>(frame7.GetAddressOf()))))
    handlers->add(frame7.Get(), &ICoreWebView2Frame7::add_FrameCreated, &ICoreWebView2Frame7::remove_FrameCreated,
                  make_handler<ICoreWebView2FrameChildFrameCreatedEventHandler, ICoreWebView2Frame*,
                               ICoreWebView2FrameCreatedEventArgs*>(
                      IID_ICoreWebView2FrameChildFrameCreatedEventHandler,
                      [alive, events, weak](ICoreWebView2Frame*, ICoreWebView2FrameCreatedEventArgs* args) {
                        ComPtr<ICoreWebView2Frame> child;
                        // Nested frames draw on the same counter and table, and no parent is
                        // recorded: a child 1 of the top document and the first frame inside it
                        // become 1 and 2, side by side.
                        if (args && SUCCEEDED(args->get_Frame(&child))) adopt_frame(child.Get(), alive, events, weak);
                        return S_OK;
                      }));
}

}  // namespace

void watch_top_navigations(ICoreWebView2* webview, Registrations& handlers,
                           const std::shared_ptr<std::atomic<bool>>& alive, const std::shared_ptr<ViewEvents>& events) {
  watch_navigations<TopNavigations>(webview, handlers, kTopFrame, alive, events);
}

void track_frames(ICoreWebView2* webview, Registrations& handlers, std::shared_ptr<std::atomic<bool>> alive,
                  std::shared_ptr<ViewEvents> events, std::weak_ptr<FrameTable> weak) {
  ComPtr<ICoreWebView2_4> webview4;
  if (FAILED(webview->QueryInterface(IID_ICoreWebView2_4, reinterpret_cast<void**>(webview4.GetAddressOf()))))
    return;  // an older runtime: the top document alone has a channel
  handlers.add(webview4.Get(), &ICoreWebView2_4::add_FrameCreated, &ICoreWebView2_4::remove_FrameCreated,
               make_handler<ICoreWebView2FrameCreatedEventHandler, ICoreWebView2*, ICoreWebView2FrameCreatedEventArgs*>(
                   IID_ICoreWebView2FrameCreatedEventHandler,
                   [alive, events, weak](ICoreWebView2*, ICoreWebView2FrameCreatedEventArgs* args) {
                     ComPtr<ICoreWebView2Frame> frame;
                     // The local pointer lets go on return; the table entry made by adopt_frame is
                     // what keeps the frame referenced.
                     if (args && SUCCEEDED(args->get_Frame(&frame))) adopt_frame(frame.Get(), alive, events, weak);
                     return S_OK;
                   }));
}

}  // namespace lumo::platform::windows::webview2
