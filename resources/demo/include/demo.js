(function () {
  var p = document.createElement('p');
  p.textContent = 'Added by include/demo.js for <#tok_name>';
  document.body.appendChild(p);
  return p.textContent;
})();
