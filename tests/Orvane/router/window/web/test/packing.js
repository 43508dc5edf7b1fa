// Query: put (upload URL), report (file the answers go to).
(async function () {
  'use strict';
  const query = new URLSearchParams(location.search);
  const seen = {};
  await new Promise((resolve) => Bridge.onReady(resolve));
  seen.built = await Bridge.command('buildLocalData', {
    appID: 'com.demo.app', version: 2, localPaths: ['a.json', 'task.json'], fileNames: ['', ''],
    sign: {UploadToken: query.get('put')},
  });
  seen.refused = await Bridge.command('buildLocalData', {
    appID: 'com.demo.app', version: 2, localPaths: ['a.json', 'missing.png'], fileNames: ['', ''],
  });
  await Bridge.command('fileOperation', {type: 'set', filePath: query.get('report'), fileRow: JSON.stringify(seen)});
})();
