/*
 * Builds the page side of the bridge as one script at compile time. kDispatchJs serves as a
 * function body for direct calls into the page and, pasted between the head and the tail, as the
 * body of the page's own dispatch for calls that arrive in replies. Both roads therefore find the
 * frame and the registered function in the same way. Join concatenates the three texts, dropping
 * the NUL that ends each one.
 */
#include "toolkit/gtk/bridge_script.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace ui {
namespace {

// The texts joined into one NUL-terminated text at compile time.
template <std::size_t... Sizes>
constexpr auto Join(const char (&... parts)[Sizes]) {
  // The size is the sum of the parts, minus one NUL per part, plus one final NUL. For "ab" (size
  // 3) and "cde" (size 4) that is 3+4-2+1=6, giving "abcde" followed by a NUL. The zero start
  // supplies that last NUL.
  std::array<char, (Sizes + ...) - sizeof...(Sizes) + 1> joined{};
  std::size_t at = 0;
  ((std::copy(parts, parts + Sizes - 1, joined.begin() + at), at += Sizes - 1), ...);
  return joined;
}

// Calls the page function `name` registered in the frame named `frame` (empty: this
// window) with `json`. Both roads of a call into the page run it in the main frame.
constexpr char kDispatchJs[] = R"JS(const find = (parent) => {
  for (let i = 0; i < parent.frames.length; ++i) {
    const child = parent.frames[i];
    try {
      if (child.name === frame) return child;
      const inner = find(child);
      if (inner) return inner;
    } catch (e) {
      // a frame this page may not look into
    }
  }
  return null;
};
const target = frame === '' ? window : find(window);
if (!target || typeof target.__nimCefInvoke !== 'function') throw new Error('Frame does not exist.');
return target.__nimCefInvoke(name, json);
)JS";

// The head ends inside the arrow function dispatch, whose body is kDispatchJs, so frame, name and
// json are its parameters. The guard skips a second run in the same window, because defining
// NimCefWebInstance again would throw: the property is not configurable.
constexpr char kUserScriptHead[] = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'NimCefWebInstance')) return;
  const channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.nimCefBridge;
  const functions = new Map();
  const decode = (text) => {
    try {
      return JSON.parse(text);
    } catch (e) {
      return text;
    }
  };
  // A call into the page that came in a reply: (frame, name, json).
  const dispatch = async (frame, name, json) => {
)JS";

// A reply holding "c" runs dispatch and never the callback, and a failure in that dispatch is
// ignored. A "null" reply runs no callback. The invoke function turns an empty json text into
// undefined and a result JSON.stringify cannot express into 'null'.
constexpr char kUserScriptTail[] = R"JS(
  };
  const call = (name, argument, callback) => {
    if (typeof argument === 'function') {
      callback = argument;
      argument = undefined;
    }
    const text = argument === undefined ? '' : (JSON.stringify(argument) ?? '');
    if (!channel) return false;
    // Only the main frame takes calls into the page in its replies.
    channel.postMessage([String(name), text, window === window.top]).then((reply) => {
      const answer = typeof reply === 'string' ? JSON.parse(reply) : null;
      if (answer !== null && Array.isArray(answer.c)) {
        dispatch(...answer.c).catch(() => {});
        return;
      }
      if (answer === null || typeof callback !== 'function') return;
      const value = decode(answer.r);
      if (answer.e) {
        callback(value, null);
      } else {
        callback(null, value);
      }
    }, () => {});
    return true;
  };
  const register = (name, fn) => {
    if (typeof fn !== 'function') return false;
    functions.set(String(name), fn);
    return true;
  };
  const invoke = async (name, json) => {
    const fn = functions.get(name);
    if (!fn) throw new Error('Function does not exist.');
    const result = await fn(json === '' ? undefined : JSON.parse(json));
    return JSON.stringify(result) ?? 'null';
  };
  Object.defineProperty(window, 'NimCefWebInstance',
                        {value: Object.freeze({call, register}), enumerable: true});
  Object.defineProperty(window, '__nimCefInvoke', {value: invoke});

  // The engine asks the program about a notification prompt only under a user gesture
  // and refuses it otherwise: the program answers every prompt itself.
  const permission = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.nimCefNotificationPermission;
  if (permission && typeof Notification === 'function') {
    const requestPermission = function requestPermission() {
      const callback = arguments[0];
      const state = permission.postMessage(null).then(
          (answer) => (answer === 'granted' ? 'granted' : 'denied'), () => 'denied');
      if (typeof callback === 'function') state.then(callback);
      return state;
    };
    Object.defineProperty(Notification, 'requestPermission',
                          {value: requestPermission, writable: true, configurable: true});
  }
})();
)JS";

// Built at compile time and kept for the whole program, so the pointer in kBridgeUserScript stays
// valid.
constexpr auto kUserScript = Join(kUserScriptHead, kDispatchJs, kUserScriptTail);

}  // namespace

const char* const kBridgeUserScript = kUserScript.data();
const char* const kBridgeDispatchBody = kDispatchJs;

}  // namespace ui
