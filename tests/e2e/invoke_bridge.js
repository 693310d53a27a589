// The browser tests' stand-in for the shell's injected bridge: the same window.vantrope.invoke,
// carried over POST /invoke to vantrope-invoke-server, which runs the real dispatcher.
(() => {
  // The commands sent and not answered yet, for the tests' idle check (harness.mjs).
  const requests = {inFlight: 0};
  async function invoke(name, args) {
    requests.inFlight++;
    try {
      const response = await fetch('/invoke', {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({name, args: args === undefined ? {} : args}),
      });
      const answer = await response.json();
      if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
      return answer.ok;
    } finally {
      requests.inFlight--;
    }
  }
  Object.defineProperty(window, 'vantrope', {value: Object.freeze({invoke})});
  Object.defineProperty(window, '__vxRequests', {value: requests});
  // What the policy refuses is counted, so that a test can say none was refused.
  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (event) => {
    window.__cspViolations.push(event.violatedDirective + ' ' + event.blockedURI);
  });
})();
