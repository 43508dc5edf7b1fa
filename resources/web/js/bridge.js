// The page's side of the native bridge, as promises.
//
//   Bridge.onReady(() => ...)             the native side greeted the page ("SoftInvokerInit")
//   Bridge.command(name, param)           a page command; resolves with its answer's data
//                                         (parsed when it is JSON)
//   Bridge.fileEdit(param)                the synchronous store edit; resolves {result, output}
//   Bridge.onEvent((name, data) => ...)   events of the native side ("callJavascript")
(function () {
  'use strict';
  const native = window.NimCefWebInstance;
  const waiting = new Map();
  const readyCallbacks = [];
  const eventCallbacks = [];
  let greeting = null;
  let nextId = 1;

  const parse = (text) => {
    try {
      return JSON.parse(text);
    } catch (e) {
      return text;
    }
  };

  native.register('SoftInvokerInit', (argument) => {
    greeting = argument;
    readyCallbacks.splice(0).forEach((callback) => callback(argument));
    return true;
  });
  native.register('callAsyncJavascript', (answer) => {
    const resolve = waiting.get(answer.asyncID);
    if (resolve) {
      waiting.delete(answer.asyncID);
      resolve(parse(answer.data));
    }
    return true;
  });
  native.register('callJavascript', (event) => {
    eventCallbacks.forEach((callback) => callback(event.name, parse(event.data)));
    return true;
  });

  window.Bridge = Object.freeze({
    onReady(callback) {
      if (greeting !== null) {
        callback(greeting);
      } else {
        readyCallbacks.push(callback);
      }
    },
    command(name, param) {
      const asyncID = `${Date.now()}-${nextId++}`;
      return new Promise((resolve, reject) => {
        waiting.set(asyncID, resolve);
        const envelope = {name, param: JSON.stringify(param ?? {}), asyncID, ddframe: window.name};
        // Only refusals reply here; answers come through "callAsyncJavascript".
        native.call('CallNaviteFunc', envelope, (error) => {
          waiting.delete(asyncID);
          reject(error);
        });
      });
    },
    fileEdit(param) {
      return new Promise((resolve) => {
        // The native side puts the edit's success flag first.
        native.call('CallNaviteFuncFileEdit', {param: JSON.stringify(param)},
                    (done, failed) => resolve({result: done !== null, output: done ?? failed}));
      });
    },
    onEvent(callback) {
      eventCallbacks.push(callback);
    },
  });
})();
