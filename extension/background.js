// The toolbar button opens the signing page in a tab, and so does installing
// the extension (the page is all there is to it). The page itself talks to
// the native host; nothing runs here otherwise.
const openPage = () => chrome.tabs.create({ url: chrome.runtime.getURL('page.html') });
chrome.action.onClicked.addListener(openPage);
chrome.runtime.onInstalled.addListener(({ reason }) => {
  if (reason === 'install') openPage();
});
