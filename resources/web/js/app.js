// The sample application: shows the client's answers to a few bridge calls.
(function () {
  'use strict';
  const log = document.getElementById('log');
  const show = (label, value) => {
    const line = document.createElement('pre');
    line.textContent = `${label}: ${typeof value === 'string' ? value : JSON.stringify(value, null, 2)}`;
    log.prepend(line);
  };
  const run = (label, promise) => promise.then((value) => show(label, value), (error) => show(`${label} ✗`, error));

  const buttons = document.querySelectorAll('button');
  buttons.forEach((button) => { button.disabled = true; });
  Bridge.onEvent((name, data) => show(`事件 ${name}`, data));
  Bridge.onReady(() => {
    document.getElementById('state').textContent = '已连接';
    buttons.forEach((button) => { button.disabled = false; });
    run('客户端信息', Bridge.command('getBaseParameter'));
  });

  const sample = {appID: 'sample', version: 1, fileName: 'note.txt'};
  const actions = {
    baseParameter: () => run('客户端信息', Bridge.command('getBaseParameter')),
    dataPath: () => run('数据目录', Bridge.command('getLocalDataPath')),
    saveNote: () => run('保存笔记', Bridge.command('setLocalData',
                                                  {...sample, type: 'set', fileRow: `笔记 ${new Date().toLocaleString()}`})),
    readNote: () => run('读取笔记', Bridge.command('setLocalData', {...sample, type: 'get'})),
    editNote: () => run('同步读取', Bridge.fileEdit({...sample, type: 'get'})),
    alert: () => alert('来自页面的提示'),
  };
  buttons.forEach((button) => button.addEventListener('click', () => actions[button.dataset.action]()));
})();
