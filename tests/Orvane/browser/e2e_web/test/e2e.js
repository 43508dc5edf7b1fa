// Query: report (file the results go to), elocal (URL of a local file), dir (work folder).
(async function () {
  'use strict';
  const query = new URLSearchParams(location.search);
  const seen = {protocol: location.protocol};
  const settle = (promise) => promise.then((value) => value, (error) => ({failed: String(error)}));
  const callNative = (name, argument) =>
      new Promise((resolve) => NimCefWebInstance.call(name, argument, (error, result) => resolve({error, result})));

  seen.greeting = await new Promise((resolve) => Bridge.onReady(resolve));
  seen.elocal = await settle(fetch(query.get('elocal')).then(async (r) => ({status: r.status, text: await r.text()})));
  seen.missing = await settle(fetch('missing.html').then((r) => r.status));
  // Both schemes tell the page the type they render by, and the length.
  const headersOf = (url) => settle(fetch(url).then(async (r) => ({
    type: r.headers.get('Content-Type'), length: r.headers.get('Content-Length'), blob: (await r.blob()).type})));
  seen.headers = {elocal: await headersOf(query.get('elocal')), xpack: await headersOf('e2e.html')};
  seen.xhrType = await new Promise((resolve) => {
    const request = new XMLHttpRequest();
    request.open('GET', 'e2e.js');
    request.onload = () => resolve(request.getResponseHeader('Content-Type'));
    request.onerror = () => resolve('failed');
    request.send();
  });

  const path = query.get('dir') + '/op.txt';
  seen.set = await Bridge.command('fileOperation', {type: 'set', filePath: path, fileRow: 'hello 中文'});
  seen.get = await Bridge.command('fileOperation', {type: 'get', filePath: path});
  seen.fileEdit = await callNative('CallNaviteFuncFileEdit', {
    param: JSON.stringify({type: 'set', appID: 'e2e', version: 1, fileName: 'note.txt', fileRow: 'x'}),
  });
  seen.unknown = await callNative('NoSuchFunction', {});
  alert('e2e 提示');
  seen.alert = 'closed';
  await Bridge.command('fileOperation', {type: 'set', filePath: query.get('report'), fileRow: JSON.stringify(seen)});
})();
