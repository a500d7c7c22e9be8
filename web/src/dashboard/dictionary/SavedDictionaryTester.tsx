/** The saved-dictionary tester's card: a sentence, a language code, a profile, and the preview. */
import { Button } from '../../ui/Button';
import { Card, Input } from '../blocks';
import { Select } from '../settings/parts';
import { PreviewResult } from './PreviewResult';
import type { useSavedDictionaryTester } from './useSavedDictionaryTester';

export function SavedDictionaryTester({
  tester: { tester, open, close, setSentence, setLanguage, setProfile, run },
  busy,
  profiles,
}: {
  tester: ReturnType<typeof useSavedDictionaryTester>;
  busy: boolean;
  profiles: { id: string; name: string }[];
}) {
  if (!tester.open)
    return (
      <div>
        <Button size="sm" variant="ghost" onClick={open}>
          Test saved dictionary
        </Button>
      </div>
    );
  return (
    <Card className="flex flex-col gap-2 p-3" data-testid="dictionary-tester">
      <label className="flex flex-col gap-1">
        <span className="text-row-title font-medium">Test sentence</span>
        <textarea
          dir="auto"
          rows={2}
          maxLength={30000}
          className="w-full rounded-row border border-block-stroke bg-chip-fill px-2.5 py-2 text-body outline-none focus:border-brand"
          value={tester.sentence}
          onChange={(e) => setSentence(e.target.value)}
        />
      </label>
      <div className="flex gap-2">
        <Input aria-label="Test language code" placeholder="Language code, e.g. en" maxLength={20} className="w-48" value={tester.language} onChange={(e) => setLanguage(e.target.value)} />
        <Select aria-label="Test application profile" value={tester.profileId} onChange={(e) => setProfile(e.target.value)}>
          <option value="">Global rules</option>
          {profiles.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
            </option>
          ))}
        </Select>
      </div>
      <div className="flex gap-2">
        <Button size="sm" disabled={busy || tester.sentence === ''} onClick={() => void run()}>
          Run preview
        </Button>
        <Button size="sm" variant="ghost" onClick={close}>
          Close tester
        </Button>
      </div>
      {tester.preview && <PreviewResult preview={tester.preview} />}
    </Card>
  );
}
