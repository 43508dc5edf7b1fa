// Query: report (file the results go to), id (the connected device).
(async function () {
  'use strict';
  const query = new URLSearchParams(location.search);
  const seen = {progress: []};
  await new Promise((resolve) => Bridge.onReady(resolve));
  Bridge.onEvent((name, data) => {
    if (name === 'progressBarUpdate') seen.progress.push(data);
  });
  seen.push = await Bridge.command('pushLocalData',
      {appID: 'com.window.push', version: 1, id: query.get('id'), localPaths: ['task.json', 'img\\1.png']});
  await Bridge.command('fileOperation', {type: 'set', filePath: query.get('report'), fileRow: JSON.stringify(seen)});
})();
