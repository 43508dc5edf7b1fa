// Query: report (file the answers go to), out (the map-markup tool's output folder).
(async function () {
  'use strict';
  const query = new URLSearchParams(location.search);
  const seen = {};
  await new Promise((resolve) => Bridge.onReady(resolve));
  seen.verify = await Bridge.command('verifyLocalData',
                                     {appID: 'e2e', version: 1, localPaths: ['task.json', 'gone.png']});
  seen.transform = await Bridge.command('jsonBase64Transform', {appID: 'e2e', version: 1, fileName: 'task.json'});
  seen.markup = await Bridge.command('openMapRouteProcess', {path: query.get('out')});
  await Bridge.command('fileOperation', {type: 'set', filePath: query.get('report'), fileRow: JSON.stringify(seen)});
})();
