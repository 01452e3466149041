// The toolbar button opens the signing page in a tab. The page itself talks to
// the native host; nothing runs here otherwise.
chrome.action.onClicked.addListener(() => {
  chrome.tabs.create({ url: chrome.runtime.getURL('page.html') });
});
