// Query: url (archive), app (application id), report (file the results go to).
(async function () {
  'use strict';
  const query = new URLSearchParams(location.search);
  const progress = [];
  Bridge.onEvent((name, data) => {
    if (name === 'progressBarUpdate') progress.push(data);
  });
  await new Promise((resolve) => Bridge.onReady(resolve));
  const answer = await Bridge.command('releaseDataToLocal', {fileUrls: [query.get('url')], appID: query.get('app')});
  await Bridge.command('fileOperation', {type: 'set', filePath: query.get('report'), fileRow: JSON.stringify({answer, progress})});
})();
