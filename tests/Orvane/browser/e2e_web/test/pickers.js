// Query: report (file the answers go to).
(async function () {
  'use strict';
  const query = new URLSearchParams(location.search);
  const seen = {};
  await new Promise((resolve) => Bridge.onReady(resolve));
  seen.plugin = await Bridge.command('pluginSelect', {fileSize: 10485760});
  seen.resource = await Bridge.command('resourceSelect',
      {fileSize: 10485760, accept: 'Packages\\*.apk;*.xapk\\All\\*.*', multiple: true});
  await Bridge.command('fileOperation', {type: 'set', filePath: query.get('report'), fileRow: JSON.stringify(seen)});
})();
