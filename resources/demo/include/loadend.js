(function () {
  var p = document.createElement('p');
  p.textContent = 'window.__GV.tok_name = ' + (window.__GV && window.__GV.tok_name);
  document.body.appendChild(p);
})();
